// The theme record kept in a document's "Instructions" field: "SYS_" and the
// hexadecimal form of a JSON text. It is outside input, so it is read by a
// strict decoder and a small JSON reader; anything else is refused.
function hexToString(hex) {
    if ((hex.length & 1) != 0) {
        throw new Error("odd number of hexadecimal digits");
    }
    var digits = "0123456789abcdef";
    var out = [];
    for (var i = 0; i < hex.length; i += 2) {
        var high = digits.indexOf(hex.charAt(i).toLowerCase());
        var low = digits.indexOf(hex.charAt(i + 1).toLowerCase());
        if (high < 0 || low < 0) {
            throw new Error("not a hexadecimal digit at " + i);
        }
        var code = high * 16 + low;
        if (code < 32 || code > 126) {
            throw new Error("not a printable character at " + i);
        }
        out.push(String.fromCharCode(code));
    }
    return out.join("");
}

function ThemeJsonReader(text) {
    this.text = text;
    this.at = 0;
    this.depth = 0;
}

ThemeJsonReader.prototype.fail = function (what) {
    throw new Error(what + " at " + this.at);
};

ThemeJsonReader.prototype.skipBlanks = function () {
    while (this.at < this.text.length) {
        var c = this.text.charAt(this.at);
        if (c != " " && c != "\t" && c != "\n" && c != "\r") {
            break;
        }
        this.at++;
    }
};

ThemeJsonReader.prototype.expect = function (word) {
    if (this.text.substring(this.at, this.at + word.length) != word) {
        this.fail("expected " + word);
    }
    this.at += word.length;
};

ThemeJsonReader.prototype.value = function () {
    this.skipBlanks();
    var c = this.text.charAt(this.at);
    if (c == "{") {
        return this.object();
    }
    if (c == "[") {
        return this.array();
    }
    if (c == "\"") {
        return this.string();
    }
    if (c == "t") {
        this.expect("true");
        return true;
    }
    if (c == "f") {
        this.expect("false");
        return false;
    }
    if (c == "n") {
        this.expect("null");
        return null;
    }
    return this.number();
};

ThemeJsonReader.prototype.enter = function () {
    this.depth++;
    if (this.depth > 16) {
        this.fail("nested too deeply");
    }
    this.at++;
    this.skipBlanks();
};

ThemeJsonReader.prototype.object = function () {
    var result = {};
    this.enter();
    if (this.text.charAt(this.at) == "}") {
        this.at++;
        this.depth--;
        return result;
    }
    for (;;) {
        this.skipBlanks();
        if (this.text.charAt(this.at) != "\"") {
            this.fail("expected a member name");
        }
        var name = this.string();
        if (name == "__proto__") {
            this.fail("forbidden member name");
        }
        this.skipBlanks();
        this.expect(":");
        result[name] = this.value();
        this.skipBlanks();
        var c = this.text.charAt(this.at);
        this.at++;
        if (c == "}") {
            this.depth--;
            return result;
        }
        if (c != ",") {
            this.at--;
            this.fail("expected , or }");
        }
    }
};

ThemeJsonReader.prototype.array = function () {
    var result = [];
    this.enter();
    if (this.text.charAt(this.at) == "]") {
        this.at++;
        this.depth--;
        return result;
    }
    for (;;) {
        result.push(this.value());
        this.skipBlanks();
        var c = this.text.charAt(this.at);
        this.at++;
        if (c == "]") {
            this.depth--;
            return result;
        }
        if (c != ",") {
            this.at--;
            this.fail("expected , or ]");
        }
    }
};

ThemeJsonReader.prototype.string = function () {
    var out = [];
    this.at++;
    for (;;) {
        if (this.at >= this.text.length) {
            this.fail("unterminated text");
        }
        var c = this.text.charAt(this.at);
        this.at++;
        if (c == "\"") {
            return out.join("");
        }
        if (c == "\\") {
            var e = this.text.charAt(this.at);
            this.at++;
            if (e == "\"" || e == "\\" || e == "/") {
                out.push(e);
            } else if (e == "b") {
                out.push("\b");
            } else if (e == "f") {
                out.push("\f");
            } else if (e == "n") {
                out.push("\n");
            } else if (e == "r") {
                out.push("\r");
            } else if (e == "t") {
                out.push("\t");
            } else if (e == "u") {
                var hex = this.text.substring(this.at, this.at + 4);
                if (!/^[0-9a-fA-F]{4}$/.test(hex)) {
                    this.fail("bad \\u escape");
                }
                out.push(String.fromCharCode(parseInt(hex, 16)));
                this.at += 4;
            } else {
                this.at--;
                this.fail("bad escape");
            }
        } else if (c < " ") {
            this.at--;
            this.fail("control character in text");
        } else {
            out.push(c);
        }
    }
};

ThemeJsonReader.prototype.number = function () {
    var match = /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+\-]?[0-9]+)?/.exec(this.text.substring(this.at));
    if (match == null || match[0].length == 0) {
        this.fail("unexpected character");
    }
    this.at += match[0].length;
    return Number(match[0]);
};

function parseThemeJson(text) {
    var reader = new ThemeJsonReader(text);
    var value = reader.value();
    reader.skipBlanks();
    if (reader.at != text.length) {
        reader.fail("text after the record");
    }
    return value;
}

function isWholeNumber(value) {
    return typeof value == "number" && isFinite(value) && Math.floor(value) == value;
}

// The record of a document's info text, or an Error thrown. Only the first
// "SYS_" is removed, wherever it stands.
function readThemeRecord(info) {
    var text = String(info);
    var at = text.indexOf("SYS_");
    if (at >= 0) {
        text = text.substring(0, at) + text.substring(at + 4);
    }
    var record = parseThemeJson(hexToString(text));
    if (record == null || typeof record != "object" || record instanceof Array) {
        throw new Error("the theme record is not an object");
    }
    var ids = record.hasOwnProperty("IDs") ? record.IDs : null;
    if (!(ids instanceof Array)) {
        throw new Error("the theme record has no IDs list");
    }
    for (var i = 0; i < ids.length; i++) {
        var entry = ids[i];
        if (entry == null || typeof entry != "object" || !entry.hasOwnProperty("pID") || !isWholeNumber(entry.pID)) {
            throw new Error("entry " + i + " of IDs has no whole-number pID");
        }
    }
    return record;
}

// Each character's code in lower-case hexadecimal; the record's characters
// are printable ASCII, so each takes two digits.
function stringToHex(text) {
    var out = [];
    for (var i = 0; i < text.length; i++) {
        out.push(text.charCodeAt(i).toString(16));
    }
    return out.join("");
}

// The record of a designed sheet: the filled frames' counts, every selected
// frame's orientation and the frame and photo layer IDs of each placement.
// Its values are counts, "H"/"V" and layer IDs, so the JSON needs no escaping.
function themeRecordText(horizontal, vertical, orientations, placements) {
    var ids = [];
    for (var i = 0; i < placements.length; i++) {
        ids.push("{\"fID\":" + placements[i].fID + ",\"pID\":" + placements[i].pID + "}");
    }
    return "SYS_" + stringToHex("{\"folderName\":\"" + horizontal + "_" + vertical + "\",\"frameOrientation\":\"" +
        orientations.join(",") + "\",\"IDs\":[" + ids.join(",") + "]}");
}

// The folder a compiled theme is saved into: the record's folderName. It
// becomes part of a path, so only "<horizontal>_<vertical>" counts pass.
function themeFolderName(record) {
    var name = record.hasOwnProperty("folderName") ? record.folderName : null;
    if (typeof name != "string" || !/^[0-9]+_[0-9]+$/.test(name)) {
        throw new Error("the theme record has no folderName of two counts");
    }
    return name;
}
