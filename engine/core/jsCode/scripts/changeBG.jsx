// Background change: the image the user picks, stretched to the sheet,
// replaces the bottom layer.
var backgroundFolder = "%s";

function BackgroundChange() {
    var doc = app.activeDocument;
    try {
        if (doc.activeLayer.isBackgroundLayer) {
            doc.activeLayer.isBackgroundLayer = false;
        }
        var bottom = doc.layers[doc.layers.length - 1];
        doc.activeLayer = bottom;
        bottom.allLocked = false;
        var width = doc.width;
        var height = doc.height;
        var resolution = doc.resolution;
        var file = (new Folder(backgroundFolder)).openDlg("Select Background", undefined, false);
        if (file == null) {
            return;
        }
        var image = app.open(file);
        image.resizeImage(width, height, resolution, ResampleMethod.BICUBIC);
        image.selection.selectAll();
        image.selection.copy();
        image.close(SaveOptions.DONOTSAVECHANGES);
        app.activeDocument = doc;
        doc.paste();
        bottom = doc.layers[doc.layers.length - 1];
        doc.activeLayer = bottom;
        bottom.remove();
    } catch (e) {
        alert("Something went wrong", "Error");
    }
}

function changeBG() {
    if (app.documents.length > 0) {
        app.activeDocument.suspendHistory("Pelnara BG Changed", "BackgroundChange()");
    }
    app.bringToFront();
}

changeBG();
