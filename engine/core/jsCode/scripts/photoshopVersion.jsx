// Photoshop's name and version as a JSON text, the script's result.
function jsonText(value) {
    var text = String(value);
    var out = ["\""];
    for (var i = 0; i < text.length; i++) {
        var c = text.charAt(i);
        var code = text.charCodeAt(i);
        if (c == "\"" || c == "\\") {
            out.push("\\" + c);
        } else if (code < 32 || code > 126) {
            out.push("\\u" + ("0000" + code.toString(16)).slice(-4));
        } else {
            out.push(c);
        }
    }
    out.push("\"");
    return out.join("");
}

function marketingYear(major) {
    var years = {
        "27": "CC2026", "26": "CC2025", "25": "CC2024", "24": "CC2023", "23": "CC2022", "22": "CC2021",
        "21": "CC2020", "20": "CC2019", "19": "CC2018", "18": "CC 2017", "17": "CC2015.5", "16": "CC2015",
        "15": "CC2014", "14": "CC", "13": "CS6", "12": "CS5", "11": "CS4", "10": "CS3"
    };
    return years.hasOwnProperty(major) ? years[major] : "Unknown";
}

function checkVersion() {
    var name = String(app.name);
    var version = String(app.version);
    var dot = version.indexOf(".");
    var major = dot < 0 ? version : version.substring(0, dot);
    return "{\"status\":true, \"appName\":" + jsonText(name) + ", \"version\":" + jsonText(version) +
        ", \"majorVersion\":" + jsonText(major) + ", \"year\":" + jsonText(marketingYear(major)) + "}";
}

checkVersion();
