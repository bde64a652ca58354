// Page-file custom theme fill: a copy of the theme's whole-sheet page, sized
// to the album, with the selected photos filled into its slots.
var pageFile = "%s";
var photoPaths = %s;
var photoOrientations = %s;
var sizeRecord = %s;
var saveOption = %s;
var smartObject = %s;

//@include "routines/settings.jsx"
//@include "routines/progress.jsx"
//@include "routines/fill.jsx"
//@include "routines/themeDocuments.jsx"

function runFillJob() {
    runInternal(photoPaths, photoOrientations, smartObject);
}

function customFill() {
    var saved = rememberSettings();
    try {
        var progress = showProgress("Initializing Engine...", 100);
        updateProgress(progress, "Building Template Layout...", 20, true);
        if (pageFile.indexOf("CustomTheme") >= 0) {
            updateProgress(progress, "Filling Photos & Aligning...", 60, true);
            var resolution = Number(sizeRecord[2]);
            var sheet = openPsdFile(pageFile, Number(sizeRecord[1]) * resolution, Number(sizeRecord[0]) * resolution,
                resolution);
            // A missing page file fills nothing: no other open document is touched.
            if (sheet != null) {
                sheet.suspendHistory("Created by Pelnara Studio", "runFillJob()");
                updateProgress(progress, "Almost Done! Finalizing Layers...", 90, true);
            }
        }
        closeProgress(progress);
    } finally {
        restoreSettings(saved);
    }
}

customFill();
