// Compile: a sheet designed with AI magic saved into the library as a
// compiled custom theme (a small preview and the layered document with its
// theme record), in the category and size folder the user picks.
var libraryRoot = "%s";

//@include "routines/progress.jsx"
//@include "routines/themeRecord.jsx"
//@include "routines/save.jsx"

var ADD_CATEGORY = "Add New Category";
var ADD_SIZE = "Add New Size";

function twoDigits(n) {
    return n < 10 ? "0" + n : String(n);
}

function stampOf(date) {
    return date.getFullYear() + twoDigits(date.getMonth() + 1) + twoDigits(date.getDate()) +
        twoDigits(date.getHours()) + twoDigits(date.getMinutes()) + twoDigits(date.getSeconds());
}

// The local time in fourteen digits, moved on a second at a time while a
// theme of that stamp is in the folder: a second compile within the same
// second keeps the first.
function uniqueFileName(themeFolder) {
    var date = new Date();
    for (;;) {
        var stamp = stampOf(date);
        if (!(new File(themeFolder + "/" + stamp + ".jpg")).exists &&
            !(new File(themeFolder + "/RawData/" + stamp + ".psd")).exists) {
            return stamp;
        }
        date = new Date(date.getTime() + 1000);
    }
}

function createFolder(path) {
    var folder = new Folder(path);
    if (!folder.exists) {
        folder.create();
    }
}

// The preview (a flattened duplicate) and the document itself, which is
// then closed.
function createSoftwareThumbnail(doc, themeFolder) {
    var stamp = uniqueFileName(themeFolder);
    var copy = doc.duplicate();
    copy.flatten();
    createFolder(themeFolder);
    saveCopy(copy, new File(themeFolder + "/" + stamp + ".jpg"), jpegOptions(4));
    copy.close(SaveOptions.DONOTSAVECHANGES);
    createFolder(themeFolder + "/RawData");
    app.activeDocument = doc;
    var psd = new PhotoshopSaveOptions();
    psd.layers = true;
    psd.maximizeCompatibility = false;
    doc.saveAs(new File(themeFolder + "/RawData/" + stamp + ".psd"), psd, false, Extension.LOWERCASE);
    doc.close(SaveOptions.DONOTSAVECHANGES);
}

function decodedName(folder) {
    try {
        return decodeURI(folder.name);
    } catch (e) {
        return folder.name;
    }
}

function subFolderNames(path) {
    var names = [];
    var folder = new Folder(path);
    if (!folder.exists) {
        return names;
    }
    var entries = folder.getFiles();
    for (var i = 0; i < entries.length; i++) {
        if (entries[i] instanceof Folder) {
            names.push(decodedName(entries[i]));
        }
    }
    return names;
}

function fillList(list, names) {
    list.removeAll();
    for (var i = 0; i < names.length; i++) {
        list.add("item", names[i]);
    }
    list.selection = 0;
}

function selectedText(list) {
    return list.selection == null ? "" : list.selection.text;
}

function sizeField(row, label, value) {
    var column = row.add("group");
    column.orientation = "column";
    column.add("statictext", undefined, label);
    var field = column.add("edittext", undefined, value);
    field.preferredSize = [40, 20];
    field.onChanging = function () {
        if (field.text.length > 2) {
            field.text = field.text.substring(0, 2);
        }
    };
    return field;
}

// The target folder <themeRoot>/<category>/<size folder>, made if missing;
// null on Cancel.
function processUserPath(themeRoot) {
    var target = null;
    var win = new Window("dialog", "Pelnara - Smart PSD Saver", [750, 220, 1150, 720]);
    win.orientation = "column";
    win.alignChildren = ["fill", "top"];
    win.spacing = 15;
    win.margins = 20;

    var pathRow = win.add("group");
    var label = pathRow.add("statictext", undefined, "Theme Path:");
    label.graphics.font = ScriptUI.newFont("Tahoma", "BOLD", 11);
    var pathText = pathRow.add("statictext", undefined, themeRoot, { truncate: "middle" });
    pathText.preferredSize = [260, 20];

    var categoryPanel = win.add("panel", undefined, "Step 1: Category");
    var categoryList = categoryPanel.add("dropdownlist", undefined, subFolderNames(themeRoot).concat([ADD_CATEGORY]));
    categoryList.selection = 0;
    var categoryField = categoryPanel.add("edittext", undefined, "");

    var sizePanel = win.add("panel", undefined, "Step 2: Size");
    var sizeList = sizePanel.add("dropdownlist", undefined, []);
    var sizeRow = sizePanel.add("group");
    var widthField = sizeField(sizeRow, "Width", "12");
    sizeRow.add("statictext", undefined, "x");
    var heightField = sizeField(sizeRow, "Height", "36");
    sizeRow.add("statictext", undefined, "_Templates");

    var buttons = win.add("group");
    buttons.alignment = "right";
    var cancel = buttons.add("button", undefined, "Cancel", { name: "cancel" });
    cancel.preferredSize = [100, 35];
    var compile = buttons.add("button", undefined, "Compile PSD", { name: "ok" });
    compile.preferredSize = [150, 40];
    win.defaultElement = compile;

    function showSizeFields() {
        sizeRow.visible = selectedText(sizeList) == ADD_SIZE;
        win.layout.layout(true);
    }
    categoryList.onChange = function () {
        var adding = selectedText(categoryList) == ADD_CATEGORY;
        categoryField.visible = adding;
        fillList(sizeList, adding ? [ADD_SIZE] :
            subFolderNames(themeRoot + "/" + selectedText(categoryList)).concat([ADD_SIZE]));
        showSizeFields();
    };
    sizeList.onChange = showSizeFields;
    compile.onClick = function () {
        var category = selectedText(categoryList) == ADD_CATEGORY ? categoryField.text : selectedText(categoryList);
        var sizeFolder = selectedText(sizeList);
        if (sizeFolder == ADD_SIZE) {
            if (widthField.text == "" || heightField.text == "") {
                alert("Dimensions khali nahi ho sakti!");
                return;
            }
            sizeFolder = widthField.text + "x" + heightField.text + "_Templates";
        }
        if (category == "" || sizeFolder == "" || category == ADD_CATEGORY) {
            alert("Details incomplete hain!");
            return;
        }
        target = themeRoot + "/" + category + "/" + sizeFolder;
        createFolder(target);
        win.close(1);
    };
    cancel.onClick = function () {
        win.close(2);
    };
    categoryList.onChange();
    return win.show() == 1 ? target : null;
}

function SaveData() {
    var doc = app.activeDocument;
    var info = String(doc.info.instructions);
    if (info.indexOf("SYS_") != 0) {
        alert("First Complete With Pelnara Studio!");
        return;
    }
    var folderName = themeFolderName(readThemeRecord(info));
    var target = processUserPath(libraryRoot + "/CustomTheme");
    if (target == null) {
        return;
    }
    var progress = showProgress("Initializing Engine...", 100, "Compling PSD", "Processing your psd file...");
    try {
        updateProgress(progress, "Updating your psd...", 20, 30);
        updateProgress(progress, "Creating Thumbnail...", 60, 30);
        updateProgress(progress, "Saving psd file...", 90, 30);
        createSoftwareThumbnail(doc, target + "/" + folderName);
    } finally {
        closeProgress(progress);
    }
    app.purge(PurgeTarget.ALLCACHES);
}

SaveData();
