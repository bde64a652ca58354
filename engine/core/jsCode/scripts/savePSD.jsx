// PSD save: the finished sheet as a layered PSD under the number the Engine
// chose, optionally with a flattened JPEG copy, then closed.
var psdFile = "%s";
var jpgFile = "%s";
var automatic = %s;
var withJpg = %s;

//@include "routines/save.jsx"

function slashed(path) {
    return String(path).replace(/\\/g, "/");
}

// The file the document was saved to, with forward slashes; null when it
// never was.
function savedPath(doc) {
    try {
        return slashed(doc.fullName.fsName);
    } catch (e) {
        return null;
    }
}

// The file to save to, or null when the user cancelled the save dialog.
function chooseTarget(doc) {
    var proposed = new File(psdFile);
    if (automatic) {
        return proposed;
    }
    var saved = savedPath(doc);
    var folder = psdFile.substring(0, psdFile.lastIndexOf("/"));
    if (saved != null && saved.indexOf(folder) == 0 && confirm("File already exists in save folder.\nOverwrite?")) {
        return proposed;
    }
    return proposed.saveDlg("Save PSD As");
}

function SavePSD() {
    var doc = app.activeDocument;
    try {
        app.displayDialogs = DialogModes.NO;
        var target = chooseTarget(doc);
        if (target == null) {
            return;
        }
        var psd = new PhotoshopSaveOptions();
        psd.embedColorProfile = true;
        psd.alphaChannels = true;
        psd.layers = true;
        psd.annotations = true;
        psd.spotColors = true;
        saveCopy(doc, target, psd);
        if (jpgFile != "" && withJpg) {
            doc.flatten();
            var jpeg = jpegOptions(12);
            jpeg.embedColorProfile = true;
            jpeg.formatOptions = FormatOptions.OPTIMIZEDBASELINE;
            jpeg.matte = MatteType.NONE;
            saveCopy(doc, new File(jpgFile), jpeg);
        }
        doc.close(SaveOptions.DONOTSAVECHANGES);
    } catch (e) {
        alert("Something went wrong", "Error");
    }
}

function savePSD() {
    if (app.documents.length == 0) {
        return;
    }
    SavePSD();
}

savePSD();
