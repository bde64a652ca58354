# Local folder and image commands, workspace state, folder scan and
# selection copy: plain command bodies that the dispatcher registers.
find_package(ICU REQUIRED COMPONENTS uc)

add_library(pelnara_local STATIC
  ${CMAKE_CURRENT_LIST_DIR}/lib/unicode_case.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lib/directory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lib/folders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lib/project_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lib/workspace_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upload/scan_local_folder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extract_selected_images/copy_selected_images.cpp
)
target_include_directories(pelnara_local PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(pelnara_local PUBLIC pelnara_base SQLite::SQLite3 PRIVATE ICU::uc)

add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/../tests/local ${CMAKE_CURRENT_BINARY_DIR}/tests/local)

# Album workspace: thumbnails, natural order, templates and favourites, and
# the registration of their commands.
find_package(OpenCV REQUIRED COMPONENTS core imgproc)
pkg_check_modules(ALBUM_JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(ALBUM_PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(ALBUM_WEBP REQUIRED IMPORTED_TARGET libwebp)
add_library(pelnara_album STATIC
  ${CMAKE_CURRENT_LIST_DIR}/lib/natural_order.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lib/thumbnails.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lib/templates.cpp
)
target_include_directories(pelnara_album PUBLIC ${OpenCV_INCLUDE_DIRS})
target_link_libraries(pelnara_album PUBLIC pelnara_local opencv_core PRIVATE opencv_imgproc ICU::uc
  PkgConfig::ALBUM_JPEG PkgConfig::ALBUM_PNG PkgConfig::ALBUM_WEBP)
add_library(pelnara_album_commands STATIC ${CMAKE_CURRENT_LIST_DIR}/lib/album_commands.cpp)
target_link_libraries(pelnara_album_commands PUBLIC pelnara_dispatcher PRIVATE pelnara_album)

add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/../tests/lib ${CMAKE_CURRENT_BINARY_DIR}/tests/lib)
