// Progress palette shown while a longer script runs; the title and the
// headline are the design scripts' unless given.
function showProgress(initialStatus, maximum, title, headlineText) {
    var win = new Window("palette", title || "Pelnara Studio Engine", undefined, { closeButton: false });
    win.orientation = "column";
    win.alignChildren = ["fill", "top"];
    win.spacing = 15;
    win.margins = 20;
    win.preferredSize.width = 350;
    var headline = win.add("statictext", undefined, headlineText || "Pelnara Smart Design in Progress...");
    headline.graphics.font = ScriptUI.newFont("dialog", "BOLD", 14);
    var status = win.add("statictext", undefined, initialStatus);
    var bar = win.add("progressbar", undefined, 0, maximum);
    bar.preferredSize.height = 15;
    win.center();
    win.show();
    return { palette: win, status: status, bar: bar };
}

// `pause`: true for the usual 1 millisecond, or a number of milliseconds.
function updateProgress(progress, text, value, pause) {
    progress.status.text = text;
    progress.bar.value = value;
    app.refresh();
    if (pause) {
        $.sleep(pause === true ? 1 : pause);
    }
}

function closeProgress(progress) {
    try {
        progress.palette.close();
    } catch (e) {
    }
}
