// Layer lookups, measures and action-manager layer commands.
function slotName(number) {
    return number < 10 ? "Norvo0" + number : "Norvo" + number;
}

function findTopArtLayer(doc, name) {
    var layers = doc.artLayers;
    for (var i = 0; i < layers.length; i++) {
        if (layers[i].name == name) {
            return layers[i];
        }
    }
    return null;
}

function selectLayerByName(doc, name) {
    var layer = findTopArtLayer(doc, name);
    if (layer == null) {
        return false;
    }
    doc.activeLayer = layer;
    return true;
}

function selectLayerByID(id) {
    var ref = new ActionReference();
    ref.putIdentifier(charIDToTypeID("Lyr "), id);
    var desc = new ActionDescriptor();
    desc.putReference(charIDToTypeID("null"), ref);
    desc.putBoolean(charIDToTypeID("MkVs"), false);
    executeAction(charIDToTypeID("slct"), desc, DialogModes.NO);
}

function getLayerID(doc, layer) {
    doc.activeLayer = layer;
    var ref = new ActionReference();
    ref.putEnumerated(charIDToTypeID("Lyr "), charIDToTypeID("Ordn"), charIDToTypeID("Trgt"));
    return executeActionGet(ref).getInteger(stringIDToTypeID("layerID"));
}

function targetLayerReference() {
    var ref = new ActionReference();
    ref.putEnumerated(charIDToTypeID("Lyr "), charIDToTypeID("Ordn"), charIDToTypeID("Trgt"));
    return ref;
}

function copyLayerStyle() {
    try {
        var desc = new ActionDescriptor();
        desc.putReference(charIDToTypeID("null"), targetLayerReference());
        executeAction(charIDToTypeID("CpFX"), desc, DialogModes.NO);
        return true;
    } catch (e) {
        return false;
    }
}

function pasteLayerStyle() {
    var desc = new ActionDescriptor();
    desc.putReference(charIDToTypeID("null"), targetLayerReference());
    desc.putBoolean(stringIDToTypeID("allowPasteFXOnLayerSet"), true);
    executeAction(charIDToTypeID("PaFX"), desc, DialogModes.NO);
}

function CreateClippingMask() {
    try {
        var desc = new ActionDescriptor();
        desc.putReference(charIDToTypeID("null"), targetLayerReference());
        executeAction(charIDToTypeID("GrpL"), desc, DialogModes.NO);
    } catch (e) {
    }
}

function FitOnScreen() {
    var ref = new ActionReference();
    ref.putEnumerated(charIDToTypeID("Mn  "), charIDToTypeID("MnIt"), charIDToTypeID("FtOn"));
    var desc = new ActionDescriptor();
    desc.putReference(charIDToTypeID("null"), ref);
    executeAction(charIDToTypeID("slct"), desc, DialogModes.NO);
}

// Bounds in pixels (the scripts set the ruler units to pixels first).
function boundsOf(layer) {
    var b = layer.bounds;
    return { left: b[0].value, top: b[1].value, right: b[2].value, bottom: b[3].value };
}

function boxWidth(box) {
    return box.right - box.left;
}

function boxHeight(box) {
    return box.bottom - box.top;
}

function indexInParent(layer) {
    var siblings = layer.parent.layers;
    for (var i = 0; i < siblings.length; i++) {
        if (siblings[i] == layer) {
            return i;
        }
    }
    return -1;
}

// The next top-level art layer below `layer`, or null.
function artLayerBelow(doc, layer) {
    var layers = doc.layers;
    var seen = false;
    for (var i = 0; i < layers.length; i++) {
        if (seen && layers[i].typename == "ArtLayer") {
            return layers[i];
        }
        if (layers[i] == layer) {
            seen = true;
        }
    }
    return null;
}

// The layer right under `layer` in its parent's list, or null.
function layerUnder(layer) {
    var siblings = layer.parent.layers;
    var index = indexInParent(layer);
    return index >= 0 && index + 1 < siblings.length ? siblings[index + 1] : null;
}

// A frame clipped to a much smaller shape is measured by that shape.
function measuredFrame(layer) {
    if (layer.grouped) {
        var under = layerUnder(layer);
        if (under != null) {
            var own = boundsOf(layer);
            var base = boundsOf(under);
            if (boxWidth(own) * boxHeight(own) > 1.1 * boxWidth(base) * boxHeight(base)) {
                return under;
            }
        }
    }
    return layer;
}

function getLayerOrientation(layer) {
    var box = boundsOf(measuredFrame(layer));
    return boxWidth(box) > boxHeight(box) ? "H" : "V";
}

// Whether the active layer has a user (pixel) mask; false when it cannot be read.
function hasLayerMask() {
    try {
        return executeActionGet(targetLayerReference()).getBoolean(stringIDToTypeID("hasUserMask"));
    } catch (e) {
        return false;
    }
}

function deleteLayerByID(id) {
    var ref = new ActionReference();
    ref.putIdentifier(charIDToTypeID("Lyr "), id);
    var desc = new ActionDescriptor();
    desc.putReference(charIDToTypeID("null"), ref);
    executeAction(charIDToTypeID("Dlt "), desc, DialogModes.NO);
}
