// A page's alert and confirm in the GTK shell on a private X server: a
// dialog owned by the page's window, titled with the program's name, with
// the message as the page gave it; confirm answers the button pressed. A
// view driven by automation keeps WebKit's own dialog.
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "pelnara/shell/gtk.hpp"
#include "pelnara/testing/eventually.hpp"
#include "test_support.hpp"
#include "virtual_screen.hpp"

namespace pelnara::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOwnerTitle = "Dialog owner";
// Markup, quotes, a line break and non-ASCII text shown as they are.
constexpr const char* kMessage = "Saved 3 of 4 <b>photos</b> to \"Mehndi & Sangeet\"\nNext: Müller–Łódź";

std::string text_of(const char* text) { return text ? text : ""; }

struct DialogSeen {
  std::string title, owner_title, text;
  bool markup = true, modal = false, has_ok = false, has_cancel = false;
};

// The program on GTK with one window over the fixture page; `scenario` runs
// on a worker once the page answers, then the program ends.
class GtkProgram {
 public:
  explicit GtkProgram(bool automation) : automation_(automation) {}

  // The page's calls of the "answer" command, in order.
  std::optional<Json> next_answer(std::chrono::milliseconds within = 10s) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, within, [&] { return !answers_.empty(); })) return std::nullopt;
    Json a = answers_.front();
    answers_.erase(answers_.begin());
    return a;
  }

  void run(const std::function<void(GtkProgram&)>& scenario) {
    // GTK keeps the display it opened first, and that screen is gone.
    if (gdk_display_get_default()) GTEST_SKIP() << "one GTK program per process: run this test alone (ctest does)";
    auto context = fixture_context();
    shell::WindowOptions owner;
    owner.label = "main";
    owner.url = "index.html";
    owner.title = kOwnerTitle;
    owner.width = 450;
    owner.height = 200;
    context.config.windows = {owner};
    shell::AppBuilder builder;
    builder.command_handler = [this](shell::CommandCall call) {
      if (call.name != "answer") return false;
      {
        std::lock_guard lock(mutex_);
        answers_.push_back(call.args);
      }
      cv_.notify_all();
      call.reply.resolve(nullptr);
      return true;
    };
    builder.setup = [this, scenario](shell::App& app) {
      app_ = &app;
      worker_ = std::thread([this, scenario] {
        wait_for_page();
        scenario(*this);
        app_->exit(0);
      });
    };
    shell::GtkOptions options;
    options.automation = automation_;
    auto made = shell::make_gtk_app(std::move(builder), std::move(context), options);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)->run(nullptr), 0);
    if (worker_.joinable()) worker_.join();
  }

  // Runs script text in the window's page.
  void eval(const std::string& script) { (void)app_->window("main")->eval(script); }

  // Our dialog on the screen, if one is shown.
  std::optional<DialogSeen> dialog() {
    return on_main([]() -> std::optional<DialogSeen> {
      GtkMessageDialog* found = shown_dialog();
      if (!found) return std::nullopt;
      DialogSeen seen;
      seen.title = text_of(gtk_window_get_title(GTK_WINDOW(found)));
      if (GtkWindow* owner = gtk_window_get_transient_for(GTK_WINDOW(found))) {
        seen.owner_title = text_of(gtk_window_get_title(owner));
      }
      gchar* text = nullptr;
      gboolean markup = TRUE;
      g_object_get(found, "text", &text, "use-markup", &markup, nullptr);
      seen.text = text ? text : "";
      g_free(text);
      seen.markup = markup;
      seen.modal = gtk_window_get_modal(GTK_WINDOW(found));
      seen.has_ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(found), GTK_RESPONSE_OK) != nullptr;
      seen.has_cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(found), GTK_RESPONSE_CANCEL) != nullptr;
      return seen;
    });
  }

  std::optional<DialogSeen> wait_for_dialog() {
    std::optional<DialogSeen> seen;
    eventually(
        [&] {
          seen = dialog();
          return seen.has_value();
        },
        10s, 50ms);
    return seen;
  }

  // Presses the dialog's button for `response`, or closes it as the window
  // manager's close button does (GTK_RESPONSE_DELETE_EVENT).
  void answer_dialog(GtkResponseType response) {
    on_main([response] {
      GtkMessageDialog* found = shown_dialog();
      if (!found) return false;
      if (response == GTK_RESPONSE_DELETE_EVENT) {
        GdkEvent* event = gdk_event_new(GDK_DELETE);
        event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(found))));
        gtk_main_do_event(event);
        gdk_event_free(event);
      } else {
        gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(found), response)));
      }
      return true;
    });
  }

 private:
  static GtkMessageDialog* shown_dialog() {
    GtkMessageDialog* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it; it = it->next) {
      if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
        found = GTK_MESSAGE_DIALOG(it->data);
      }
    }
    g_list_free(all);
    return found;
  }

  template <class F>
  auto on_main(F f) -> decltype(f()) {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto result = task->get_future();
    app_->run_on_main([task] { (*task)(); });
    return result.get();
  }

  // Scripts evaluated before the page has loaded are lost: ask until it
  // answers.
  void wait_for_page() {
    eventually(
        [&] {
          eval("window.__PELNARA__ && window.__PELNARA__.core.invoke('answer', {step: 'ready'})");
          return next_answer(100ms).has_value();
        },
        10s, 0ms);
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mutex_);
    answers_.clear();
  }

  bool automation_;
  shell::App* app_ = nullptr;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> answers_;
};

// The page shows `call` (alert or confirm of kMessage) and reports what it
// answered; a report before the dialog has gone would be a page that did
// not wait.
std::string shows(const std::string& call) {
  return "setTimeout(() => window.__PELNARA__.core.invoke('answer', {value: String(" + call + "(" +
         Json(kMessage).dump() + "))}))";
}

TEST(GtkScriptDialogs, AlertAndConfirmInADialogOfTheWindowTitledWithTheProgramsName) {
  VirtualScreen screen;
  if (!screen.display()) GTEST_SKIP() << "Xvfb could not be started";
  GtkProgram program(/*automation=*/false);
  program.run([](GtkProgram& p) {
    struct Case {
      const char* call;
      GtkResponseType press;
      const char* answer;
    };
    for (const auto& c :
         {Case{"alert", GTK_RESPONSE_OK, "undefined"}, Case{"confirm", GTK_RESPONSE_OK, "true"},
          Case{"confirm", GTK_RESPONSE_CANCEL, "false"}, Case{"confirm", GTK_RESPONSE_DELETE_EVENT, "false"}}) {
      SCOPED_TRACE(std::string(c.call) + " " + c.answer);
      p.eval(shows(c.call));
      auto seen = p.wait_for_dialog();
      ASSERT_TRUE(seen) << "no dialog on the screen";
      EXPECT_EQ(seen->title, "Pelnara Studio");
      EXPECT_EQ(seen->owner_title, kOwnerTitle);
      EXPECT_EQ(seen->text, kMessage);
      EXPECT_FALSE(seen->markup);
      EXPECT_TRUE(seen->modal);
      EXPECT_TRUE(seen->has_ok);
      EXPECT_EQ(seen->has_cancel, std::string(c.call) == "confirm");
      EXPECT_FALSE(p.next_answer(300ms)) << "the page went on while the dialog was open";

      p.answer_dialog(c.press);
      auto answer = p.next_answer();
      ASSERT_TRUE(answer);
      EXPECT_EQ((*answer)["value"], c.answer);
      EXPECT_FALSE(p.dialog()) << "the dialog stayed";
    }
  });
}

// WebDriver's alert commands act on WebKit's own dialog: a view under
// automation gets none of ours.
TEST(GtkScriptDialogs, AViewUnderAutomationKeepsWebKitsDialog) {
  VirtualScreen screen;
  if (!screen.display()) GTEST_SKIP() << "Xvfb could not be started";
  GtkProgram program(/*automation=*/true);
  program.run([](GtkProgram& p) {
    p.eval("window.__PELNARA__.core.invoke('answer', {step: 'before'}).then(() => " + shows("confirm") + ")");
    ASSERT_TRUE(p.next_answer());
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(p.dialog());
    EXPECT_FALSE(p.next_answer(100ms)) << "the confirm did not wait";
  });
}

}  // namespace
}  // namespace pelnara::testing
