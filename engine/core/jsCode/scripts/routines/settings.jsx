// Photoshop's dialog mode and ruler units, remembered and put back.
function rememberSettings() {
    var saved = { dialogs: app.displayDialogs, units: app.preferences.rulerUnits };
    app.displayDialogs = DialogModes.NO;
    app.preferences.rulerUnits = Units.PIXELS;
    return saved;
}

function restoreSettings(saved) {
    app.displayDialogs = saved.dialogs;
    app.preferences.rulerUnits = saved.units;
}
