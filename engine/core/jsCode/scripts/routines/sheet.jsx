// Building a stock sheet from a template's list file: the right-hand page,
// the left-hand page with its slots renumbered after the right's, and the
// background.
//@include "routines/layers.jsx"
//@include "routines/fit.jsx"

function trimLine(line) {
    return String(line).replace(/^\s+|\s+$/g, "");
}

// Slots of a page: the sum of the second and third "_" fields of its name.
function pageSlotCount(name) {
    var fields = name.split("_");
    var a = parseInt(fields[1], 10);
    var b = parseInt(fields[2], 10);
    return (isNaN(a) ? 0 : a) + (isNaN(b) ? 0 : b);
}

// The list file beside a preview: its full path in lower case with the first
// ".jpg" turned into ".sat".
function listFileOf(templatePath) {
    return (new File(templatePath)).fsName.toLowerCase().replace(".jpg", ".sat");
}

// `opened` lists the documents an assembly has made or opened and not yet
// closed: what a failed assembly closes again.
function closeUnsaved(doc, opened) {
    for (var i = opened.length - 1; i >= 0; i--) {
        if (opened[i] === doc) {
            opened.splice(i, 1);
        }
    }
    doc.close(SaveOptions.DONOTSAVECHANGES);
}

// A page or background the user already has open is the user's document:
// Photoshop would hand that one back, and the assembly resizes, renames and
// closes what it opens. It works on a duplicate instead.
function openTracked(file, opened) {
    var own = openDocumentOf(file);
    var doc = own ? own.duplicate() : app.open(file);
    opened.push(doc);
    return doc;
}

function openDocumentOf(file) {
    for (var i = 0; i < app.documents.length; i++) {
        try {
            if (app.documents[i].fullName.fsName == file.fsName) {
                return app.documents[i];
            }
        } catch (unsaved) {
        }
    }
    return null;
}

// Each one on its own: a document that will not close keeps no other open.
function closeAllUnsaved(opened) {
    while (opened.length > 0) {
        var doc = opened.pop();
        try {
            doc.close(SaveOptions.DONOTSAVECHANGES);
        } catch (ignored) {
        }
    }
}

function copyPageInto(page, sheet, opened) {
    var copies = [];
    for (var i = page.layers.length - 1; i >= 0; i--) {
        var layer = page.layers[i];
        if (layer.isBackgroundLayer) {
            continue;
        }
        copies.push(layer.duplicate(sheet, ElementPlacement.PLACEATBEGINNING));
    }
    closeUnsaved(page, opened);
    app.activeDocument = sheet;
    return copies;
}

function placeBackground(sheet, file, sheetWidth, sheetHeight, resolution, opened) {
    var image = openTracked(file, opened);
    if (image.resolution != resolution) {
        image.resizeImage(UnitValue(sheetWidth, "px"), UnitValue(sheetHeight, "px"), resolution, ResampleMethod.BICUBIC);
    }
    image.selection.selectAll();
    image.selection.copy();
    closeUnsaved(image, opened);
    app.activeDocument = sheet;
    var bottom = sheet.layers[sheet.layers.length - 1];
    sheet.activeLayer = bottom;
    sheet.paste();
    FitBackground();
    bottom = sheet.layers[sheet.layers.length - 1];
    sheet.activeLayer = bottom;
    bottom.remove();
    sheet.layers[sheet.layers.length - 1].isBackgroundLayer = true;
}

// Returns the new sheet, or null after telling the user why not; a sheet
// that fails halfway is closed unsaved, with any page or background image
// still open for it, so that only the user's own documents stay.
function CreateTemplate(templatePath, pageFolder, backgroundFolder, sizeRecord, documentName) {
    var resolution = Number(sizeRecord[2]);
    var sheetWidth = Number(sizeRecord[1]) * resolution;
    var sheetHeight = Number(sizeRecord[0]) * resolution;
    var halfWidth = sheetWidth / 2;
    var listPath = listFileOf(templatePath);
    var list = new File(listPath);
    if (!list.exists) {
        alert("SAT Missing: " + listPath);
        return null;
    }
    var opened = [];
    try {
        list.open("r");
        var sheet = app.documents.add(UnitValue(sheetWidth, "px"), UnitValue(sheetHeight, "px"), resolution,
            documentName, NewDocumentMode.RGB, DocumentFill.WHITE);
        opened.push(sheet);
        var firstPageSlots = 0;
        var lineNumber = 1;
        while (!list.eof && lineNumber <= 2) {
            var name = trimLine(list.readln());
            if (name == "") {
                continue;
            }
            if (lineNumber == 1) {
                firstPageSlots = pageSlotCount(name);
            }
            var pageFile = new File(pageFolder + name + ".sa");
            if (pageFile.exists) {
                var page = openTracked(pageFile, opened);
                if (Math.round(page.resolution) != Math.round(resolution)) {
                    page.resizeImage(UnitValue(halfWidth, "px"), UnitValue(sheetHeight, "px"), resolution,
                        ResampleMethod.BICUBIC);
                }
                if (lineNumber == 2) {
                    for (var i = pageSlotCount(name); i >= 1; i--) {
                        var slot = findTopArtLayer(page, slotName(i));
                        if (slot != null) {
                            slot.name = slotName(firstPageSlots + i);
                        }
                    }
                }
                var copies = copyPageInto(page, sheet, opened);
                if (lineNumber == 1) {
                    for (var k = 0; k < copies.length; k++) {
                        copies[k].translate(halfWidth, 0);
                    }
                }
            }
            if (lineNumber == 2) {
                var backgroundName = list.eof ? "" : trimLine(list.readln());
                var backgroundFile = new File(backgroundFolder + backgroundName + ".jpg");
                if (backgroundName != "" && backgroundFile.exists) {
                    placeBackground(sheet, backgroundFile, sheetWidth, sheetHeight, resolution, opened);
                }
            }
            lineNumber++;
        }
        list.close();
        return sheet;
    } catch (e) {
        try {
            list.close();
        } catch (ignored) {
        }
        alert("Template Error: " + e);
        closeAllUnsaved(opened);
        return null;
    }
}
