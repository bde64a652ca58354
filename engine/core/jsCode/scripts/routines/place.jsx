// Putting a photo on a slot: as a smart object or as a pixel copy.
//@include "routines/layers.jsx"

function placePhoto(path) {
    var file = new File(path);
    if (!file.exists) {
        alert("File not found:\n" + path);
        return false;
    }
    var desc = new ActionDescriptor();
    desc.putPath(charIDToTypeID("null"), file);
    desc.putEnumerated(charIDToTypeID("FTcs"), charIDToTypeID("QCSt"), charIDToTypeID("Qcsa"));
    executeAction(charIDToTypeID("Plc "), desc, DialogModes.NO);
    return true;
}

function copyImage(path, target) {
    var file = new File(path);
    if (!file.exists) {
        return;
    }
    var sheet = app.activeDocument;
    var photoDoc = app.open(file);
    var copy = photoDoc.activeLayer.duplicate(target, ElementPlacement.PLACEBEFORE);
    photoDoc.close(SaveOptions.DONOTSAVECHANGES);
    app.activeDocument = sheet;
    sheet.activeLayer = copy;
}

function placeOnSlot(path, slot, asSmartObject) {
    if (asSmartObject) {
        placePhoto(path);
    } else {
        copyImage(path, slot);
    }
}
