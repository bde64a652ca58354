// Which layers are selected: the scripting model cannot list them, so the
// selection is grouped, the group's layers are read from top to bottom and
// the grouping is taken back.
//@include "routines/layers.jsx"

function groupSelectedLayers() {
    var desc = new ActionDescriptor();
    desc.putReference(charIDToTypeID("null"), targetLayerReference());
    executeAction(stringIDToTypeID("groupLayersEvent"), desc, DialogModes.NO);
}

function undoLastStep() {
    executeAction(charIDToTypeID("undo"), undefined, DialogModes.NO);
}

function previousHistoryState() {
    var ref = new ActionReference();
    ref.putEnumerated(charIDToTypeID("HstS"), charIDToTypeID("Ordn"), charIDToTypeID("Prvs"));
    var desc = new ActionDescriptor();
    desc.putReference(charIDToTypeID("null"), ref);
    executeAction(charIDToTypeID("slct"), desc, DialogModes.NO);
}

// The grouping is taken back with Undo, or with `stepBack` by stepping one
// history state back.
function getSelectedLayers(stepBack) {
    groupSelectedLayers();
    var group = app.activeDocument.activeLayer;
    var layers = [];
    for (var i = 0; i < group.layers.length; i++) {
        layers.push(group.layers[i]);
    }
    if (stepBack) {
        previousHistoryState();
    } else {
        undoLastStep();
    }
    return layers;
}
