// Fitting a placed photo to its frame, and the background to the sheet.
//@include "routines/layers.jsx"

// Scales a layer about its centre so that it covers a width x height box;
// answers its new bounds, or null for a layer without size (nothing to scale).
function scaleToCover(layer, width, height) {
    var b = boundsOf(layer);
    if (boxWidth(b) <= 0 || boxHeight(b) <= 0) {
        return null;
    }
    var scale = Math.max(width / boxWidth(b), height / boxHeight(b));
    layer.resize(scale * 100, scale * 100, AnchorPosition.MIDDLECENTER);
    return boundsOf(layer);
}

// Centre cover fit on the next art layer below the active photo.
function FitImage() {
    var doc = app.activeDocument;
    var photo = doc.activeLayer;
    var frame = artLayerBelow(doc, photo);
    if (frame == null) {
        return;
    }
    var f = boundsOf(frame);
    var p = scaleToCover(photo, boxWidth(f), boxHeight(f));
    if (p == null) {
        return;
    }
    photo.translate((f.left + f.right) / 2 - (p.left + p.right) / 2, (f.top + f.bottom) / 2 - (p.top + p.bottom) / 2);
}

// Frame-aware cover fit: the photo covers the frame and is placed on the
// part of the frame inside the document, top-aligned when taller.
function FitImage2() {
    var doc = app.activeDocument;
    var photo = doc.activeLayer;
    var frame = artLayerBelow(doc, photo);
    if (frame == null) {
        return;
    }
    frame = measuredFrame(frame);
    var f = boundsOf(frame);
    var docWidth = doc.width.value;
    var docHeight = doc.height.value;
    var visible = {
        left: Math.max(f.left, 0),
        top: Math.max(f.top, 0),
        right: Math.min(f.right, docWidth),
        bottom: Math.min(f.bottom, docHeight)
    };
    var p = scaleToCover(photo, boxWidth(f), boxHeight(f));
    if (p == null) {
        return;
    }
    var dx = (visible.left + visible.right) / 2 - (p.left + p.right) / 2;
    var dy;
    if (boxHeight(p) > boxHeight(visible)) {
        dy = visible.top - p.top;
    } else {
        dy = (visible.top + visible.bottom) / 2 - (p.top + p.bottom) / 2;
    }
    photo.translate(dx, dy);
}

function FitBackground() {
    var doc = app.activeDocument;
    scaleToCover(doc.activeLayer, doc.width.value, doc.height.value);
}
