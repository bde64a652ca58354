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
