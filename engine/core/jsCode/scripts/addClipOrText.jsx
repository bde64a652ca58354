// Clip art or text art: the images the user picks, each pasted above the
// top-most art layer of the sheet.
var artFolder = "%s";
var dialogTitle = "%s";
var stepSuffix = "%s";

function topArtLayerExcept(doc, except) {
    for (var i = 0; i < doc.layers.length; i++) {
        var layer = doc.layers[i];
        if (layer != except && layer.typename == "ArtLayer") {
            return layer;
        }
    }
    return null;
}

function AddClipAndText() {
    var doc = app.activeDocument;
    try {
        var files = (new Folder(artFolder)).openDlg(dialogTitle, undefined, true);
        if (files == null) {
            return;
        }
        for (var i = 0; i < files.length; i++) {
            var art = app.open(files[i]);
            art.selection.selectAll();
            art.selection.copy();
            art.close(SaveOptions.DONOTSAVECHANGES);
            app.activeDocument = doc;
            doc.paste();
            var pasted = doc.activeLayer;
            var top = topArtLayerExcept(doc, pasted);
            if (top != null) {
                pasted.move(top, ElementPlacement.PLACEBEFORE);
            }
        }
    } catch (e) {
        alert("Something went wrong", "Error");
    }
}

function addClipOrText() {
    if (app.documents.length == 0) {
        return;
    }
    app.activeDocument.suspendHistory("Pelnara " + stepSuffix, "AddClipAndText()");
    app.bringToFront();
}

addClipOrText();
