/*
 * Turns endpoint requests into finished script texts: fields are read from the JSON body with
 * defaults, checked, rendered as script literals or words, and placed into the slots of a fixed
 * template. Bad input comes back as an error text through Result, so a caller has to test it
 * before using the script. Template paths are taken apart as text, without touching the disk.
 * Saving a PSD is different: it makes folders and lists the existing names before rendering,
 * because the next number depends on what the folder holds.
 */
#include "pelnara/engine/photoshop_scripts.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <vector>

#include "pelnara/base/result.hpp"
#include "pelnara/engine/jscode.hpp"
#include "pelnara/engine/script_values.hpp"

namespace pelnara::engine::photoshop {

namespace fs = std::filesystem;
using jscode::script_literal;
using jscode::script_word;
using nlohmann::ordered_json;

namespace {

// Empty pieces are kept, and a text without the separator comes back as one piece. "/a/b" gives
// "", "a" and "b", which lets stock_folders restore the leading slash when it joins the pieces.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find(separator, from);
    pieces.emplace_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return pieces;
    from = at + 1;
  }
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// A decimal integer as the size field holds it: blanks around it and a sign allowed.
Result<long long> read_integer(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // from_chars takes a minus sign but rejects a plus, so the plus is removed here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return fail("size piece is not an integer: " + std::string(text));
  return value;
}

// The fallback covers just an absent field; one that is present but null or a number is an error,
// whereas field_or hands a null on as it is.
Result<std::string> request_text(const ordered_json& request, const char* field, const char* fallback) {
  auto it = request.find(field);
  if (it == request.end()) return std::string(fallback);
  if (!it->is_string()) return fail(std::string(field) + " is not a text");
  return it->get<std::string>();
}

ordered_json field_or(const ordered_json& request, const char* field, ordered_json fallback) {
  auto it = request.find(field);
  return it == request.end() ? fallback : *it;
}

// Decimal texts without leading zeros compared as numbers.
bool decimal_less(const std::string& a, const std::string& b) {
  // Without leading zeros the longer text is the larger number, so "99" comes before "100"
  // although plain text order says otherwise; equal lengths compare digit by digit.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Carries from the right on the text itself, so a long file number cannot overflow: "129" becomes
// "130", and "999" turns to zeros and gains a leading 1, giving "1000".
std::string decimal_plus_one(std::string digits) {
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  return "1" + digits;
}

}  // namespace

Result<StockFolders> stock_folders(std::string_view template_slash_path) {
  auto pieces = split(template_slash_path, '/');
  std::size_t root_end = 2;  // index of the root's last segment
  for (std::size_t i = pieces.size(); i-- > 0;) {
    if (equals_ignoring_ascii_case(pieces[i], "NORVO_DATA")) {
      root_end = i;
      break;
    }
  }
  if (pieces.size() < root_end + 4)
    return fail("template path has too few segments: " + std::string(template_slash_path));
  std::string root;
  for (std::size_t i = 0; i <= root_end; ++i) root += (i ? "/" : "") + pieces[i];
  const std::string& pack = pieces[root_end + 2];
  const std::string& size_piece = pieces[root_end + 3];
  // The size is what precedes the first underscore, or the whole segment if there is none.
  // "D:/NORVO_DATA/PSD/PackA/12x36_Set/01.psd" gives root "D:/NORVO_DATA", pack "PackA" and size
  // "12x36", hence the page folder "D:/NORVO_DATA/12x36_Data/RAW_DATA/PackA/".
  std::string size = size_piece.substr(0, size_piece.find('_'));
  return StockFolders{root + "/" + size + "_Data/RAW_DATA/" + pack + "/", root + "/" + size + "_Data/BACKGROUNDS/"};
}

Result<std::string> custom_page_path(std::string_view template_slash_path) {
  auto last = template_slash_path.rfind('/');
  // A last slash at position 0 is refused as well: last - 1 would wrap around and the second
  // search would start from the end of the text.
  if (last == std::string_view::npos || last == 0)
    return fail("custom page path has fewer than two \"/\": " + std::string(template_slash_path));
  auto folder_start = template_slash_path.rfind('/', last - 1);
  if (folder_start == std::string_view::npos)
    return fail("custom page path has fewer than two \"/\": " + std::string(template_slash_path));
  // The folder between the last two slashes is dropped whatever its name. "D:/T/thumbnail/a.b.jpg"
  // gives base "D:/T" and, cut at the last dot, stem "a.b", so the page is "D:/T/a.b.sa".
  std::string_view base = template_slash_path.substr(0, folder_start);
  std::string_view file = template_slash_path.substr(last + 1);
  std::string_view stem = file.substr(0, file.rfind('.'));
  return std::string(base) + "/" + std::string(stem) + ".sa";
}

Result<DefaultFillScript> render_default_fill(const ordered_json& request) {
  if (!request.is_object()) return fail("request body is not an object");
  // If the field is absent or is_true rejects it, template_path stays empty and the request ends
  // in the error of stock_folders, whose split then yields a single piece.
  ordered_json template_field = field_or(request, "templatePath", "");
  std::string template_path;
  if (jscode::is_true(template_field)) {
    if (!template_field.is_string()) return fail("templatePath is not a text");
    template_path = jscode::slash_path(template_field.get<std::string>());
  }
  auto size = request_text(request, "size", "12x36");
  if (!size) return fail(size.error());
  // Pieces after the second are ignored, so "12x36x2" reads as 12 and 36. The split is on a
  // lower-case x.
  auto size_pieces = split(*size, 'x');
  if (size_pieces.size() < 2) return fail("size does not hold two integers around an x: " + *size);
  auto height = read_integer(size_pieces[0]);
  if (!height) return fail(height.error());
  auto width = read_integer(size_pieces[1]);
  if (!width) return fail(width.error());
  // The first number of the size is the height: "12x36" with no resolution becomes [12,36,200]. A
  // resolution in the request is put in unchecked, whatever its JSON type.
  ordered_json size_record = ordered_json::array({*height, *width, field_or(request, "resolution", 200)});

  ordered_json photoinfo = field_or(request, "photoinfo", ordered_json::object());
  if (!photoinfo.is_object()) return fail("photoinfo is not an object");
  auto photos = script_literal(field_or(request, "photos", ordered_json::array()));
  auto orientations = script_literal(field_or(photoinfo, "orientation", ordered_json::array()));
  auto size_text = script_literal(size_record);
  for (const auto* rendered : {&photos, &orientations, &size_text})
    if (!*rendered) return fail(rendered->error());
  std::string save = script_word(field_or(request, "save_option", false));
  std::string smart = script_word(field_or(request, "smart_object", false));

  DefaultFillScript out{};
  // The word may stand anywhere in the path but must be in lower case. It picks the custom page;
  // other paths have to pass the segment rules of stock_folders.
  if (template_path.find("thumbnail") != std::string::npos) {
    auto page = custom_page_path(template_path);
    if (!page) return fail(page.error());
    auto script = jscode::fill_template(jscode::Template::customFill, {jscode::quoted_text(*page), *photos,
                                                                        *orientations, *size_text, save, smart});
    if (!script) return fail(script.error());
    out.kind = DefaultFillScript::Kind::custom_page;
    out.script = std::move(*script);
    out.log_line = *page + " " + *photos + " " + *orientations + " " + *size_text + " " + save + " " + smart;
    return out;
  }
  auto folders = stock_folders(template_path);
  if (!folders) return fail(folders.error());
  auto script = jscode::fill_template(
      jscode::Template::dafaultFill,
      {jscode::quoted_text(folders->page_folder), jscode::quoted_text(folders->background_folder),
       jscode::quoted_text(template_path), *photos, *orientations, *size_text, save, smart});
  if (!script) return fail(script.error());
  out.kind = DefaultFillScript::Kind::stock;
  out.script = std::move(*script);
  return out;
}

std::string render_photoshop_status() {
  return std::string(jscode::JavaScriptCode::text(jscode::Template::photoshopVersion));
}

ordered_json parse_version_result(const nlohmann::json& result) {
  if (!result.is_string() || result.get_ref<const std::string&>().empty()) return nullptr;
  // The last argument turns parse exceptions off: malformed text yields a discarded value, which
  // then becomes null.
  ordered_json parsed = ordered_json::parse(result.get<std::string>(), nullptr, false);
  return parsed.is_discarded() ? ordered_json(nullptr) : parsed;
}

std::string render_swap_images() { return std::string(jscode::JavaScriptCode::text(jscode::Template::swapImg)); }

namespace {

// A template whose one slot is a path field of the request (default "").
Result<std::string> render_path_script(jscode::Template which, const ordered_json& request,
                                                          const char* field) {
  if (!request.is_object()) return fail("request body is not an object");
  auto path = request_text(request, field, "");
  if (!path) return fail(path.error());
  return jscode::fill_template(which, {jscode::script_path(*path)});
}

}  // namespace

Result<std::string> render_bg_change(const ordered_json& request) {
  return render_path_script(jscode::Template::changeBG, request, "bg_path");
}

Result<std::string> render_change_image(const ordered_json& request) {
  return render_path_script(jscode::Template::changeImg, request, "photoPath");
}

Result<std::string> render_ai_magic(const ordered_json& request) {
  if (!request.is_object()) return fail("request body is not an object");
  auto photos_info = script_literal(field_or(request, "photosInfo", ordered_json::object()));
  if (!photos_info) return fail(photos_info.error());
  return jscode::fill_template(jscode::Template::aiMagic,
                               {*photos_info, script_word(field_or(request, "smart_object", false))});
}

std::string render_add_clip_or_text(std::string_view art_folder) {
  // Both art buttons show this title and name the step "Pelnara (Clip Added)".
  auto script = jscode::fill_template(
      jscode::Template::addClipOrText,
      {jscode::script_path(art_folder), jscode::quoted_text("Selecte Clip"), jscode::quoted_text("(Clip Added)")});
  if (!script) throw std::logic_error(script.error());
  return std::move(*script);
}

Result<std::string> next_psd_name(const fs::path& folder) {
  std::string largest;  // without leading zeros; empty when none
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return fail("cannot list " + folder.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail("cannot list " + folder.string() + ": " + ec.message());
    std::string name = it->path().filename().string();
    // A name needs at least one character before the extension: a bare ".psd" would otherwise pass
    // the digit test below with an empty text.
    if (name.size() <= 4 || !equals_ignoring_ascii_case(std::string_view(name).substr(name.size() - 4), ".psd"))
      continue;
    std::string digits = name.substr(0, name.size() - 4);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // For "000" no other digit is found and min turns npos into the length, so the whole text goes
    // and "0" is put back. That keeps it apart from an empty largest, which means no numbered
    // file.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.empty()) digits = "0";
    if (largest.empty() || decimal_less(largest, digits)) largest = digits;
  }
  // With "007.psd" and "12.psd" present, largest is "12" and the result is "013"; four digits and
  // more are left unpadded.
  std::string next = largest.empty() ? "1" : decimal_plus_one(largest);
  if (next.size() < 3) next.insert(0, 3 - next.size(), '0');
  return next;
}

Result<std::string> render_save_psd(const std::string& save_path, const ordered_json& request) {
  if (!request.is_object()) return fail("request body is not an object");
  std::error_code ec;
  fs::create_directories(save_path, ec);
  if (ec || !fs::is_directory(save_path, ec)) return fail("cannot make the save folder " + save_path);
  auto name = next_psd_name(save_path);
  if (!name) return fail(name.error());
  ordered_json with_jpg = field_or(request, "save_with_jpg", false);
  std::string jpg_file;
  // Without the JPG option jpg_file stays empty and still fills its slot. With it, both files
  // share the number, as in "013.psd" and "JPG/013.jpg".
  if (jscode::is_true(with_jpg)) {
    std::string jpg_folder = save_path + "/JPG";
    fs::create_directories(jpg_folder, ec);
    if (ec || !fs::is_directory(jpg_folder, ec)) return fail("cannot make the JPEG folder " + jpg_folder);
    jpg_file = jpg_folder + "/" + *name + ".jpg";
  }
  return jscode::fill_template(
      jscode::Template::savePSD,
      {jscode::script_slash_path(save_path + "/" + *name + ".psd"), jscode::script_slash_path(jpg_file),
       script_word(field_or(request, "auto_save", false)), script_word(with_jpg)});
}

Result<std::string> render_compile_psd(const ordered_json& request) {
  if (!request.is_object()) return fail("request body is not an object");
  auto it = request.find("data_path");
  // Unlike the other path fields, this one has no default: an absent field is an error, not an
  // empty path.
  if (it == request.end() || !it->is_string()) return fail("data_path is missing or not a text");
  return jscode::fill_template(jscode::Template::compilePSD, {jscode::script_path(it->get<std::string>())});
}

Result<std::string> render_album_export(const ordered_json& request) {
  auto body = jscode::script_json(request);
  if (!body) return fail(body.error());
  return jscode::fill_template(jscode::Template::exportAlbum, {*body});
}

}  // namespace pelnara::engine::photoshop
