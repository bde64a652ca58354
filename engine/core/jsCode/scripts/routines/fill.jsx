// Filling photos into the slots of a sheet.
//@include "routines/layers.jsx"
//@include "routines/fit.jsx"
//@include "routines/place.jsx"

function reversedCopy(list) {
    var out = [];
    for (var i = list.length - 1; i >= 0; i--) {
        out.push(list[i]);
    }
    return out;
}

// Slot fill by name: the last selected photo first, each on the lowest
// numbered free slot of its orientation among the first photos.length slots.
function runInternal(photos, orientations, asSmartObject) {
    var doc = app.activeDocument;
    var list = reversedCopy(photos);
    var kinds = reversedCopy(orientations);
    var filled = {};
    for (var i = 0; i < list.length; i++) {
        if (!(new File(list[i])).exists) {
            continue;
        }
        var vertical = kinds[i] == "V";
        for (var n = 1; n <= list.length; n++) {
            var name = slotName(n);
            if (filled[name] === true) {
                continue;
            }
            var slot = findTopArtLayer(doc, name);
            if (slot == null) {
                continue;
            }
            doc.activeLayer = slot;
            var box = boundsOf(slot);
            if ((boxHeight(box) > boxWidth(box)) == vertical) {
                placeOnSlot(list[i], slot, asSmartObject);
                CreateClippingMask();
                FitImage();
                filled[name] = true;
                break;
            }
        }
    }
}

// Fill of a compiled custom theme: the slots are the recorded photo layers.
function mainProcess(doc, photos, orientations, ids, asSmartObject) {
    var filled = {};
    try {
        for (var i = 0; i < photos.length; i++) {
            if (!(new File(photos[i])).exists) {
                continue;
            }
            var vertical = orientations[i] == "V";
            for (var j = 0; j < ids.length; j++) {
                var key = "id" + ids[j].pID;
                if (filled[key] === true) {
                    continue;
                }
                selectLayerByID(ids[j].pID);
                var slot = doc.activeLayer;
                if ((getLayerOrientation(slot) == "V") == vertical) {
                    var styled = copyLayerStyle();
                    placeOnSlot(photos[i], slot, asSmartObject);
                    CreateClippingMask();
                    FitImage2();
                    if (styled) {
                        pasteLayerStyle();
                    }
                    filled[key] = true;
                    break;
                }
            }
        }
    } catch (e) {
        alert("Template Error: " + e);
    }
}
