// AI magic: fills the photos into the frames the user selected, in reading
// order and by orientation, and keeps the design's theme record in the
// document's file information for a later save as a custom theme.
var photosInfo = %s;
var smartObject = %s;

//@include "routines/progress.jsx"
//@include "routines/layers.jsx"
//@include "routines/selection.jsx"
//@include "routines/fit.jsx"
//@include "routines/place.jsx"
//@include "routines/themeRecord.jsx"

// Read by mainProcess, which a named history step runs from a text.
var magic = { photos: [], orientations: [], frames: [], anyOrientation: false };

function getLayerIDKeepingActive(doc, layer) {
    var previous = doc.activeLayer;
    var id = getLayerID(doc, layer);
    doc.activeLayer = previous;
    return id;
}

// The selected frames left to right; frames whose left edges lie within half
// an inch of each other top to bottom.
function getSelectedLayersByPosition(doc) {
    var layers = getSelectedLayers(false);
    var tolerance = doc.resolution * 0.5;
    var frames = [];
    for (var i = 0; i < layers.length; i++) {
        var box = boundsOf(layers[i]);
        frames.push({ layer: layers[i], x: box.left, y: box.top });
    }
    frames.sort(function (a, b) {
        if (Math.abs(a.x - b.x) > tolerance) {
            return a.x - b.x;
        }
        return a.y - b.y;
    });
    for (var k = 0; k < frames.length; k++) {
        frames[k].id = getLayerIDKeepingActive(doc, frames[k].layer);
    }
    return frames;
}

function countOf(list, value) {
    var n = 0;
    for (var i = 0; i < list.length; i++) {
        if (list[i] == value) {
            n++;
        }
    }
    return n;
}

function frameOrientations(frames) {
    var out = [];
    for (var i = 0; i < frames.length; i++) {
        out.push(frames[i].orientation);
    }
    return out;
}

function mainProcess() {
    var doc = app.activeDocument;
    var frames = magic.frames;
    var filled = {};
    var placements = [];
    var horizontal = 0;
    var vertical = 0;
    try {
        for (var i = 0; i < magic.photos.length; i++) {
            if (!(new File(magic.photos[i])).exists) {
                continue;
            }
            var photoVertical = magic.orientations[i] == "V";
            for (var j = 0; j < frames.length; j++) {
                var key = "id" + frames[j].id;
                if (filled[key] === true) {
                    continue;
                }
                selectLayerByID(frames[j].id);
                var frameVertical = frames[j].orientation == "V";
                if (magic.anyOrientation || frameVertical == photoVertical) {
                    var styled = copyLayerStyle();
                    var masked = hasLayerMask();
                    placeOnSlot(magic.photos[i], doc.activeLayer, smartObject);
                    CreateClippingMask();
                    FitImage2();
                    placements.push({ fID: frames[j].id, pID: getLayerID(doc, doc.activeLayer) });
                    if (frameVertical) {
                        vertical++;
                    } else {
                        horizontal++;
                    }
                    // A masked frame keeps its style to itself.
                    if (styled && !masked) {
                        pasteLayerStyle();
                    }
                    filled[key] = true;
                    break;
                }
            }
        }
        if (placements.length > 0) {
            doc.info.instructions = themeRecordText(horizontal, vertical, frameOrientations(frames), placements);
        }
    } catch (e) {
        alert("Template Error: " + e);
    }
}

function aiMagic() {
    app.preferences.rulerUnits = Units.PIXELS;
    var progress = showProgress("Initializing Engine...", 100);
    try {
        updateProgress(progress, "Building Template Layout...", 20, true);
        var doc = app.activeDocument;
        magic.photos = photosInfo.photosPath || [];
        magic.orientations = photosInfo.orientation || [];
        var frames = getSelectedLayersByPosition(doc);
        for (var i = 0; i < frames.length; i++) {
            frames[i].orientation = getLayerOrientation(frames[i].layer);
        }
        magic.frames = frames;
        if (frames.length != magic.photos.length) {
            closeProgress(progress);
            alert("Count Mismatch Detected!\n\n" + "Photos Selected : " + magic.photos.length + "\n" +
                "Frames Selected : " + frames.length + "\n\n" + "Photos and Frames count mismatch.\n" +
                "This template requires exact matching count.");
            return;
        }
        var kinds = frameOrientations(frames);
        var framesH = countOf(kinds, "H");
        var framesV = countOf(kinds, "V");
        var photosH = countOf(magic.orientations, "H");
        var photosV = countOf(magic.orientations, "V");
        if (framesH != photosH || framesV != photosV) {
            var question = "Orientation Mismatch Found!\n\n" + "Frames: " + framesH + " Horizontal, " + framesV +
                " Vertical\n" + "Photos: " + photosH + " Horizontal, " + photosV + " Vertical" + "\n\n" +
                "Kya aap bina match kiye fill karna chahte hain?";
            if (!confirm(question, false, "Orientation Mismatch")) {
                closeProgress(progress);
                return;
            }
            magic.anyOrientation = true;
        }
        if (frames.length > 0) {
            updateProgress(progress, "Filling Photos & Aligning...", 60, true);
            doc.suspendHistory("Designed by Pelnara Studio", "mainProcess()");
            updateProgress(progress, "Almost Done! Finalizing Layers...", 100, true);
            closeProgress(progress);
        } else {
            closeProgress(progress);
            alert("Error: SAT file missing or corrupted!");
        }
    } catch (e) {
        closeProgress(progress);
        alert("System Error: " + e);
    }
    app.purge(PurgeTarget.ALLCACHES);
}

aiMagic();
