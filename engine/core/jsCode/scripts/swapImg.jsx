// Swap: the two selected photos trade places in the layer stack, so each
// lands on the other's frame, and each is fitted to its new frame.
//@include "routines/layers.jsx"
//@include "routines/selection.jsx"
//@include "routines/fit.jsx"

// Read by ExecuteSwap, which a named history step runs from a text.
var swapIDs = [];

// Layer > Arrange > Reverse on the selected layers.
function reverseSelectedLayers() {
    var to = new ActionReference();
    to.putEnumerated(charIDToTypeID("Lyr "), charIDToTypeID("Ordn"), charIDToTypeID("Rvrs"));
    var desc = new ActionDescriptor();
    desc.putReference(charIDToTypeID("null"), targetLayerReference());
    desc.putReference(charIDToTypeID("T   "), to);
    executeAction(charIDToTypeID("move"), desc, DialogModes.NO);
}

function fitImage() {
    app.preferences.rulerUnits = Units.PIXELS;
    FitImage();
}

function ExecuteSwap() {
    try {
        selectLayerByID(swapIDs[0]);
        fitImage();
        selectLayerByID(swapIDs[1]);
        fitImage();
        app.purge(PurgeTarget.ALLCACHES);
    } catch (e) {
        alert("Swap Error: " + e);
    }
}

function selectedLayerCount() {
    try {
        return getSelectedLayers(true).length;
    } catch (e) {
        return 0;
    }
}

function swapImg() {
    if (app.documents.length == 0) {
        return;
    }
    var doc = app.activeDocument;
    try {
        reverseSelectedLayers();
        var layers = getSelectedLayers(true);
        if (layers.length == 2) {
            swapIDs = [getLayerID(doc, layers[0]), getLayerID(doc, layers[1])];
            doc.suspendHistory("Pelnara Swapped", "ExecuteSwap()");
        } else {
            alert("Please select 2 layers");
        }
    } catch (e) {
        if (selectedLayerCount() != 2) {
            alert("Please select 2 layers");
        }
    }
}

swapImg();
