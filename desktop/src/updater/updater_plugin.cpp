/*
 * Exposes the update check and the installation to pages as two operations that share one table of
 * offers. "check" stores the configuration and update it found under a new rid and answers that
 * rid; "download_and_install" takes the entry out again and installs exactly what was offered.
 * Both pass the blocking work to spawn_blocking and answer through a copy of the reply handle. The
 * mutex guards the table because the two operations may reach it from different threads.
 */
#include "updater/updater_plugin.hpp"

#include <cstdint>
#include <map>
#include <memory>

#include "pelnara/shell/app.hpp"

namespace pelnara::updater {

using shell::App;
using shell::Invocation;
using shell::Json;
using shell::Plugin;

namespace {

// Updates offered by check, by resource id, until downloaded.
struct Offers {
  std::mutex mutex;
  // Only counts up, so a used rid does not come to mean a later offer.
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::pair<UpdaterConfig, Update>> by_rid;
};

Result<UpdaterConfig> config_of(const UpdaterPluginOptions& options) {
  if (options.config) return options.config();
  return default_config();
}

}  // namespace

Plugin updater_plugin(UpdaterPluginOptions options) {
  // The operations outlive this call, so they share ownership of the offers and the options.
  auto offers = std::make_shared<Offers>();
  auto shared_options = std::make_shared<UpdaterPluginOptions>(std::move(options));
  Plugin plugin{"updater", "updater", {}, {}, {}};

  plugin.operations["check"] = [offers, shared_options](Invocation inv) {
    inv.app->spawn_blocking([offers, shared_options, reply = inv.reply] {
      auto config = config_of(*shared_options);
      if (!config) {
        reply.reject(config.error());
        return;
      }
      auto found = check_for_update(*config);
      if (!found) {
        reply.reject(found.error());
        return;
      }
      if (!*found) {
        reply.resolve(nullptr);
        return;
      }
      const Update& update = **found;
      Json answer = {{"version", update.version},
                     {"currentVersion", config->current_version},
                     {"date", update.pub_date.empty() ? Json() : Json(update.pub_date)},
                     {"body", update.notes.empty() ? Json() : Json(update.notes)}};
      {
        std::lock_guard lock(offers->mutex);
        auto rid = offers->next++;
        // The configuration is kept with the update, so the download uses the key and install tree
        // that were in force at the check.
        offers->by_rid.emplace(rid, std::pair{*config, update});
        answer["rid"] = rid;
      }
      reply.resolve(std::move(answer));
    });
  };

  plugin.operations["download_and_install"] = [offers](Invocation inv) {
    // The conditional yields a value, not a reference into args; binding it to a const reference
    // keeps it alive to the end of the operation. A missing argument becomes null and fails the
    // number test below, as do negative numbers, fractions and strings.
    const Json& rid_value = inv.args.contains("rid") ? inv.args["rid"] : Json();
    const Json& handler_value = inv.args.contains("onEvent") ? inv.args["onEvent"] : Json();
    if (!rid_value.is_number_unsigned() || !handler_value.is_number_unsigned()) {
      inv.reply.reject("download_and_install needs the update's rid and an onEvent callback");
      return;
    }
    std::optional<std::pair<UpdaterConfig, Update>> offer;
    {
      // Lookup and removal share one lock, so two calls with the same rid cannot both get the
      // offer. The entry is gone even if the download fails later; the page must then check again.
      std::lock_guard lock(offers->mutex);
      auto it = offers->by_rid.find(rid_value.get<std::uint64_t>());
      if (it != offers->by_rid.end()) {
        offer = std::move(it->second);
        offers->by_rid.erase(it);  // one download per offer
      }
    }
    if (!offer) {
      inv.reply.reject("no offered update with this rid");
      return;
    }
    App* app = inv.app;
    auto handler = handler_value.get<std::uint64_t>();
    inv.app->spawn_blocking([app, label = inv.window_label, handler, offer = std::move(*offer), reply = inv.reply] {
      auto report = [&](Json event) { app->call_page_callback(label, handler, event); };
      ProgressCallbacks progress;
      progress.on_start = [&](std::optional<std::uint64_t> length) {
        report({{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json()}}}});
      };
      progress.on_chunk = [&](std::size_t bytes) {
        report({{"event", "Progress"}, {"data", {{"chunkLength", bytes}}}});
      };
      progress.on_finish = [] {};  // reported below, once the relaunch target is known
      auto program = download_and_install(offer.first, offer.second, progress);
      // A failure sends no Finished event; the page learns of it from the rejected reply.
      if (!program) {
        reply.reject(program.error());
        return;
      }
      // The page relaunches on Finished: the target is set before it hears it.
      if (app->states().has<PendingRelaunch>()) app->state<PendingRelaunch>()->set(*program);
      report({{"event", "Finished"}});
      reply.resolve(nullptr);
    });
  };
  return plugin;
}

}  // namespace pelnara::updater
