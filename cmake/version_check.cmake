# The page's package files must carry the program's version, the one of project(velgrove VERSION …).
# Included by CMakeLists.txt; also runs on its own (the release test does):
#   cmake -DVELGROVE_ROOT=<source folder> -P cmake/version_check.cmake

function(velgrove_check_page_version root version)
  foreach(name package.json package-lock.json)
    set(path ${root}/web/${name})
    if(NOT EXISTS ${path})
      continue()
    endif()
    file(READ ${path} text)
    string(JSON page_version ERROR_VARIABLE problem GET "${text}" version)
    if(problem OR NOT page_version STREQUAL version)
      message(FATAL_ERROR "web/${name} has version \"${page_version}\", CMakeLists.txt has ${version}: "
                          "set the same version in both (in web/: npm version --no-git-tag-version ${version})")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  file(STRINGS ${VELGROVE_ROOT}/CMakeLists.txt project_line REGEX "^project\\(velgrove VERSION ")
  if(NOT project_line MATCHES "VERSION ([0-9]+\\.[0-9]+\\.[0-9]+)")
    message(FATAL_ERROR "no project(velgrove VERSION x.y.z) line in ${VELGROVE_ROOT}/CMakeLists.txt")
  endif()
  velgrove_check_page_version(${VELGROVE_ROOT} ${CMAKE_MATCH_1})
endif()
