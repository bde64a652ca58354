// Stock template fill: builds a sheet from a template of the library (or
// opens a compiled custom theme) and fills the selected photos into it.
var pageFolder = "%s";
var backgroundFolder = "%s";
var templatePath = "%s";
var photoPaths = %s;
var photoOrientations = %s;
var sizeRecord = %s;
var saveOption = %s;
var smartObject = %s;

//@include "routines/settings.jsx"
//@include "routines/progress.jsx"
//@include "routines/sheet.jsx"
//@include "routines/fill.jsx"
//@include "routines/themeDocuments.jsx"

// Set before each named history step, which runs its code from a text.
var fillJob = null;

function runFillJob() {
    if (fillJob.ids == null) {
        runInternal(fillJob.photos, fillJob.orientations, fillJob.smartObject);
    } else {
        mainProcess(fillJob.doc, fillJob.photos, fillJob.orientations, fillJob.ids, fillJob.smartObject);
    }
}

function fillCompiledTheme(progress) {
    updateProgress(progress, "Filling Photos & Aligning...", 60, true);
    var theme = openCompiledTheme(templatePath);
    if (theme == null) {
        return;
    }
    fillJob = { doc: theme.doc, photos: photoPaths, orientations: photoOrientations, ids: theme.ids,
        smartObject: smartObject };
    theme.doc.suspendHistory("Created by Pelnara Studio", "runFillJob()");
    updateProgress(progress, "Almost Done! Finalizing Layers...", 90, true);
}

function fillStockTemplate(progress) {
    var sheet = CreateTemplate(templatePath, pageFolder, backgroundFolder, sizeRecord, "Pelnara");
    if (sheet == null) {
        closeProgress(progress);
        alert("Error: SAT file missing or corrupted!");
        return;
    }
    updateProgress(progress, "Filling Photos & Aligning...", 60, true);
    fillJob = { doc: sheet, photos: photoPaths, orientations: photoOrientations, ids: null, smartObject: smartObject };
    sheet.suspendHistory("Created by Pelnara Studio", "runFillJob()");
    updateProgress(progress, "Almost Done! Finalizing Layers...", 90, true);
}

function dafaultFill() {
    var saved = rememberSettings();
    try {
        var progress = showProgress("Initializing Engine...", 100);
        updateProgress(progress, "Building Template Layout...", 20, true);
        if (templatePath.indexOf("CustomTheme") >= 0) {
            fillCompiledTheme(progress);
        } else {
            fillStockTemplate(progress);
        }
        closeProgress(progress);
    } finally {
        restoreSettings(saved);
    }
}

dafaultFill();
