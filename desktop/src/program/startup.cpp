#include "program/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>

#include "updater/updater_plugin.hpp"

namespace pelnara::program {

std::vector<shell::Plugin> plugins(shell::SingleInstanceCallback on_second_start) {
  return {
      shell::deep_link_plugin(),
      shell::child_process_plugin(),
      shell::fs_plugin(),
      shell::dialog_plugin(),
      shell::opener_plugin(),
      shell::store_plugin(),
      updater::updater_plugin(),
      shell::process_plugin([](shell::App& app) -> std::optional<std::filesystem::path> {
        if (!app.states().has<updater::PendingRelaunch>()) return std::nullopt;
        return app.state<updater::PendingRelaunch>()->get();
      }),
      shell::single_instance_plugin(std::move(on_second_start)),
  };
}

shell::AppBuilder assemble(SetupHook setup, shell::CommandHandler dispatcher,
                           shell::SingleInstanceCallback on_second_start) {
  auto notifier = std::make_shared<app::Notifier>();
  auto setup_handle = notifier;  // the second handle of the same notifier
  shell::AppBuilder builder;
  builder.manage(std::make_shared<app::AppState>());
  builder.manage(std::make_shared<app::EngineState>());
  builder.manage(std::make_shared<app::ExportState>());
  builder.manage(std::make_shared<app::SyncTrigger>(app::SyncTrigger{std::move(notifier)}));
  builder.manage(std::make_shared<updater::PendingRelaunch>());
  for (auto& p : plugins(std::move(on_second_start))) builder.plugin(std::move(p));
  if (setup) {
    builder.setup = [setup = std::move(setup), setup_handle](shell::App& app) { setup(app, setup_handle); };
  }
  builder.command_handler = std::move(dispatcher);
  return builder;
}

void on_run_event(shell::App& app, shell::RunEvent event) {
  if (event != shell::RunEvent::Exit) return;
  auto engine = app.state<app::EngineState>();
  auto child = engine->child.take();  // the lock is not held while killing
  if (child) (void)child->kill();
}

namespace {
struct Job {
  std::function<void()> body;
  BigStackOutcome outcome{BigStackOutcome::Kind::Finished, {}};
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    job->body();
  } catch (const std::exception& e) {
    job->outcome = {BigStackOutcome::Kind::Abnormal, e.what()};
  } catch (...) {
    job->outcome = {BigStackOutcome::Kind::Abnormal, "unknown failure"};
  }
  return nullptr;
}
}  // namespace

BigStackOutcome run_on_big_stack(const char* name, std::size_t stack_bytes, std::function<void()> job_body) {
  Job job{std::move(job_body)};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return {BigStackOutcome::Kind::CouldNotStart, "pthread_attr_init failed"};
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return {BigStackOutcome::Kind::CouldNotStart, std::to_string(rc)};
  pthread_setname_np(thread, name);
  pthread_join(thread, nullptr);
  return job.outcome;
}

}  // namespace pelnara::program
