#include "routers.hpp"

#include "cloud.hpp"
#include "converter.hpp"
#include "imageCorrection.hpp"
#include "routes.hpp"

namespace pelnara::engine {

void register_routers(http::Application& app) {
  // Order of inclusion: router (Photoshop), image_router, cloud, converter.
  app.include(routes::make_router());
  app.include(imageCorrection::make_router());
  app.include(cloud::make_router());
  app.include(converter::make_router());
}

}  // namespace pelnara::engine
