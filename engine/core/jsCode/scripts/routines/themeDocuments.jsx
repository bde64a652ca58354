// Opening the document of a custom theme: the sheet of a page-file theme,
// or a compiled theme's own layered document with its slot list. Each answers
// null when there is nothing to fill, so that no other open document is
// touched.
//@include "routines/layers.jsx"
//@include "routines/themeRecord.jsx"

// The sheet as a new document "Pelnara" sized to the album; null when the
// page file is missing.
function openPsdFile(path, sheetWidth, sheetHeight, resolution) {
    var file = new File(path);
    if (!file.exists) {
        return null;
    }
    var page = app.open(file);
    var sheet = page.duplicate("Pelnara");
    page.close(SaveOptions.DONOTSAVECHANGES);
    app.activeDocument = sheet;
    sheet.resizeImage(UnitValue(sheetWidth, "px"), UnitValue(sheetHeight, "px"), resolution, ResampleMethod.BICUBIC);
    FitOnScreen();
    return sheet;
}

function openThemeDocument(name, folder) {
    var file = new File(folder + "/RawData/" + name + ".psd");
    if (!file.exists) {
        alert("File nahi mili!");
        return null;
    }
    try {
        return app.open(file);
    } catch (e) {
        alert("Error opening file: " + e);
        return null;
    }
}

// A compiled theme from its preview path (either separator): { doc, ids }.
function openCompiledTheme(templatePath) {
    var path = String(templatePath).replace(/\\/g, "/");
    var slash = path.lastIndexOf("/");
    var fileName = path.substring(slash + 1);
    var dot = fileName.lastIndexOf(".");
    var themeName = dot > 0 ? fileName.substring(0, dot) : fileName;
    var doc = openThemeDocument(themeName, path.substring(0, slash));
    if (doc == null) {
        return null;
    }
    try {
        return { doc: doc, ids: readThemeRecord(doc.info.instructions).IDs };
    } catch (e) {
        // Opened only to be filled: a refused record leaves it as it was found.
        doc.close(SaveOptions.DONOTSAVECHANGES);
        alert("Template Error: " + e.message);
        return null;
    }
}
