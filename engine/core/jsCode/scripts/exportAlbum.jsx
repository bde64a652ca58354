// Album export: every sheet of the queue that is marked for export built
// from its template, filled with its photos and saved into the export folder
// as Sheet_<n>.psd, with Sheet_<n>.jpg when asked for.
var exportRequest = %s;

//@include "routines/progress.jsx"
//@include "routines/sheet.jsx"
//@include "routines/fill.jsx"
//@include "routines/themeDocuments.jsx"
//@include "routines/save.jsx"

var FILL_STEP = "Created by Pelnara Studio";

// Read by runExportJob, which a named history step runs from a text.
var exportJob = null;

function runExportJob() {
    runInternal(exportJob.photos, exportJob.orientations, exportJob.smartObject);
}

// Folders of a stock template, whatever its separators: the root up to its
// last folder NORVO_DATA, the first Pack_<digits> and the first
// <digits>x<digits> right before "_Templates".
function updatePathsDynamic(templatePath) {
    var path = String(templatePath).replace(/\\/g, "/");
    var root = /^(.*\/)?NORVO_DATA\//i.exec(path);
    var pack = /Pack_[0-9]+/i.exec(path);
    var size = /([0-9]+x[0-9]+)_Templates/i.exec(path);
    if (root == null || pack == null || size == null) {
        throw new Error("no NORVO_DATA folder, pack or size folder in " + path);
    }
    return {
        pageFolder: root[0] + size[1] + "_Data/RAW_DATA/" + pack[0] + "/",
        backgroundFolder: root[0] + size[1] + "_Data/BACKGROUNDS/"
    };
}

// The page file of a page-file theme's preview: <dir>/thumbnail/<name>.jpg
// (either separator) is <dir>/<name>.sa.
function pageFileOf(templatePath) {
    return String(templatePath).replace(/[\\\/]thumbnail[\\\/]/, "/").replace(/\.jpg$/i, ".sa");
}

// The number in the sheet's file names; it becomes part of a path, so only
// a whole number or a text of digits passes.
function sheetNumberOf(sheet) {
    var n = sheet.sheetNumber;
    if (isWholeNumber(n) || (typeof n == "string" && /^[0-9]+$/.test(n))) {
        return String(n);
    }
    throw new Error("the sheet has no sheet number");
}

// The sheet's own document, built and filled; null when it could not be
// built or opened (the user has been told), so that nothing else is saved.
function buildSheet(sheet, album) {
    var template = String(sheet.template);
    exportJob = { photos: sheet.photos || [], orientations: sheet.orientations || [], smartObject: album.smartObject };
    var doc;
    if (template.indexOf("CustomTheme") >= 0 && template.indexOf("thumbnail") >= 0) {
        doc = openPsdFile(pageFileOf(template), album.width * album.res, album.height * album.res, album.res);
        if (doc != null) {
            doc.suspendHistory(FILL_STEP, "runExportJob()");
        }
        return doc;
    }
    if (template.indexOf("CustomTheme") >= 0) {
        var theme = openCompiledTheme(template);
        if (theme == null) {
            return null;
        }
        mainProcess(theme.doc, exportJob.photos, exportJob.orientations, theme.ids, album.smartObject);
        return theme.doc;
    }
    var folders = updatePathsDynamic(template);
    doc = CreateTemplate(template, folders.pageFolder, folders.backgroundFolder,
        [album.height, album.width, album.res], "Norvo_Final");
    if (doc != null) {
        doc.suspendHistory(FILL_STEP, "runExportJob()");
    }
    return doc;
}

function exportAlbum() {
    app.displayDialogs = DialogModes.NO;
    var units = app.preferences.rulerUnits;
    app.preferences.rulerUnits = Units.PIXELS;
    app.notifiersEnabled = false;
    var sheets = exportRequest.data instanceof Array ? exportRequest.data : [];
    var album = { width: Number(exportRequest.width), height: Number(exportRequest.height),
        res: Number(exportRequest.res), smartObject: exportRequest.smart_object === true };
    var folder = String(exportRequest.path);
    var progress = showProgress("Initializing...", sheets.length);
    try {
        for (var s = 1; s <= sheets.length; s++) {
            var sheet = sheets[s - 1];
            if (sheet == null || !sheet.shouldExport) {
                continue;
            }
            updateProgress(progress, "Processing Sheet " + s + " of " + sheets.length, s, false);
            var name = folder + "/Sheet_" + sheetNumberOf(sheet);
            var doc = buildSheet(sheet, album);
            if (doc == null) {
                continue;
            }
            app.activeDocument = doc;
            saveCopy(doc, new File(name + ".psd"), new PhotoshopSaveOptions());
            if (exportRequest.jpg === true) {
                saveCopy(doc, new File(name + ".jpg"), jpegOptions(12));
            }
            doc.close(SaveOptions.DONOTSAVECHANGES);
        }
        closeProgress(progress);
        alert("Export Finished Successfully!");
    } catch (e) {
        closeProgress(progress);
        alert("System Error: " + e);
    }
    app.preferences.rulerUnits = units;
    app.purge(PurgeTarget.ALLCACHES);
}

exportAlbum();
