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

function copyPageInto(page, sheet) {
    var copies = [];
    for (var i = page.layers.length - 1; i >= 0; i--) {
        var layer = page.layers[i];
        if (layer.isBackgroundLayer) {
            continue;
        }
        copies.push(layer.duplicate(sheet, ElementPlacement.PLACEATBEGINNING));
    }
    page.close(SaveOptions.DONOTSAVECHANGES);
    app.activeDocument = sheet;
    return copies;
}

function placeBackground(sheet, file, sheetWidth, sheetHeight, resolution) {
    var image = app.open(file);
    if (image.resolution != resolution) {
        image.resizeImage(UnitValue(sheetWidth, "px"), UnitValue(sheetHeight, "px"), resolution, ResampleMethod.BICUBIC);
    }
    image.selection.selectAll();
    image.selection.copy();
    image.close(SaveOptions.DONOTSAVECHANGES);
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

// Returns the new sheet, or null after telling the user why not.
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
    try {
        list.open("r");
        var sheet = app.documents.add(UnitValue(sheetWidth, "px"), UnitValue(sheetHeight, "px"), resolution,
            documentName, NewDocumentMode.RGB, DocumentFill.WHITE);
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
                var page = app.open(pageFile);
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
                var copies = copyPageInto(page, sheet);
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
                    placeBackground(sheet, backgroundFile, sheetWidth, sheetHeight, resolution);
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
        return null;
    }
}
