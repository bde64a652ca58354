// Image change: the photo of the active frame is replaced by another one in
// the same clipping group with the same style; a masked photo first becomes
// a black shape of its mask that the new photo is clipped into.
var photoPath = "%s";

//@include "routines/layers.jsx"
//@include "routines/fit.jsx"
//@include "routines/place.jsx"

function newPlacedLayer() {
    executeAction(stringIDToTypeID("newPlacedLayer"), undefined, DialogModes.NO);
}

// Hue/Saturation at hue 0, saturation 0, lightness -100: black.
function Satiration() {
    var adjustment = new ActionDescriptor();
    adjustment.putInteger(charIDToTypeID("H   "), 0);
    adjustment.putInteger(charIDToTypeID("Strt"), 0);
    adjustment.putInteger(charIDToTypeID("Lght"), -100);
    var list = new ActionList();
    list.putObject(charIDToTypeID("Hst2"), adjustment);
    var desc = new ActionDescriptor();
    desc.putBoolean(charIDToTypeID("Clrz"), false);
    desc.putList(charIDToTypeID("Adjs"), list);
    executeAction(charIDToTypeID("HStr"), desc, DialogModes.NO);
}

// The copy lands above the layer and becomes the active layer.
function duplicateActiveLayer() {
    var desc = new ActionDescriptor();
    desc.putReference(charIDToTypeID("null"), targetLayerReference());
    executeAction(charIDToTypeID("Dplc"), desc, DialogModes.NO);
}

function fitKeepingUnits() {
    var units = app.preferences.rulerUnits;
    app.preferences.rulerUnits = Units.PIXELS;
    try {
        FitImage2();
    } finally {
        app.preferences.rulerUnits = units;
    }
}

function CutOutChangeInternal() {
    var doc = app.activeDocument;
    try {
        var styled = copyLayerStyle();
        var masked = hasLayerMask();
        if (masked) {
            newPlacedLayer();
            doc.activeLayer.rasterize(RasterizeType.ENTIRELAYER);
            Satiration();
            duplicateActiveLayer();
            CreateClippingMask();
        }
        var source = doc.activeLayer;
        var clipped = source.grouped;
        var sourceID = null;
        try {
            // By its ID: filled photos can share one name (pixel copies
            // are all named after the photo's own layer).
            sourceID = getLayerID(doc, source);
        } catch (e) {
            alert("Error getting layer ID: " + e);
        }
        if (!placePhoto(photoPath)) {
            return;
        }
        if (clipped) {
            CreateClippingMask();
        }
        fitKeepingUnits();
        if (styled && !masked) {
            pasteLayerStyle();
        }
        try {
            deleteLayerByID(sourceID);
        } catch (e) {
            alert("Error deleting layer by ID: " + e);
        }
    } catch (e) {
        alert("Something went wrong: " + e, "Error");
    }
}

function changeImg() {
    if (app.documents.length == 0) {
        return;
    }
    app.activeDocument.suspendHistory("Pelnara Image Change Applied", "CutOutChangeInternal()");
    app.bringToFront();
}

changeImg();
