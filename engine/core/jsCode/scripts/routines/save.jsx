// Saving a document as a copy: the document itself stays open as it is.
function saveCopy(doc, file, options) {
    doc.saveAs(file, options, true, Extension.LOWERCASE);
}

function jpegOptions(quality) {
    var options = new JPEGSaveOptions();
    options.quality = quality;
    return options;
}
