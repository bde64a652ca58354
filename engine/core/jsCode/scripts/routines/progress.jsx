// Progress palette shown while a longer script runs.
function showProgress(initialStatus, maximum) {
    var win = new Window("palette", "Pelnara Studio Engine", undefined, { closeButton: false });
    win.orientation = "column";
    win.alignChildren = ["fill", "top"];
    win.spacing = 15;
    win.margins = 20;
    win.preferredSize.width = 350;
    var headline = win.add("statictext", undefined, "Pelnara Smart Design in Progress...");
    headline.graphics.font = ScriptUI.newFont("dialog", "BOLD", 14);
    var status = win.add("statictext", undefined, initialStatus);
    var bar = win.add("progressbar", undefined, 0, maximum);
    bar.preferredSize.height = 15;
    win.center();
    win.show();
    return { palette: win, status: status, bar: bar };
}

function updateProgress(progress, text, value, pause) {
    progress.status.text = text;
    progress.bar.value = value;
    app.refresh();
    if (pause) {
        $.sleep(1);
    }
}

function closeProgress(progress) {
    try {
        progress.palette.close();
    } catch (e) {
    }
}
