#include "payments/commands.hpp"

#include "payments/checkout.hpp"

namespace pelnara::payments {

void register_commands(dispatcher::Registry& registry) {
  // It waits for the browser opener.
  registry.add(
      "check_out_by_bucket_id",
      [](const dispatcher::Args& args, const dispatcher::CommandContext& ctx) -> dispatcher::Outcome {
        return check_out_by_bucket_id(ctx.app, args.text("bucketId"));
      },
      dispatcher::Waits::OnOtherProgram);
}

}  // namespace pelnara::payments
