# kavro_add_area(NAME <folder> [DEPENDS <areas...>] [UI] [LIBS <targets...>] [UI_LIBS <targets...>])
#
# Declares the area src/<folder> as the static library kavro_<folder>:
#  - the .cpp files at the folder's root are the library;
#  - ui/*.cpp, when present, become kavro_<folder>_ui (Widgets + kavro_<folder> + kavro_style);
#  - UI marks an area whose own target is a user-interface target (it may link Widgets);
#  - tests/*.cpp become kavro_<folder>_tests, tests/ui/*.cpp kavro_<folder>_ui_tests,
#    and tests/<label>/*.cpp (label keyring, avahi, usbmuxd, netns, audio, e2e, load)
#    kavro_<folder>_<label>_tests carrying the CTest label <label>.
# DEPENDS are the areas this one may include and link; the layering check enforces them.

set(KAVRO_SERVICE_LABELS keyring avahi usbmuxd netns audio e2e)
# tests/load/*.cpp: tests that load the machine on purpose (crowds of clients
# against a real service process) and judge how the program under test holds
# up. They need no service; they run one at a time, and alone in the sanitizer
# build, where the load of every other test at once left their clients' TLS
# handshakes past the service's limits.
set(KAVRO_LOAD_LABEL load)
# Areas whose tests link a fixtures library of their own, kavro_testing_<area>
# (declared in src/testing), instead of the whole kavro_testing.
set(KAVRO_FIXTURE_AREAS sony)
set(KAVRO_GCC_FALSE_POSITIVES maybe-uninitialized stringop-overflow stringop-overread array-bounds restrict free-nonheap-object dangling-pointer)

function(kavro_target_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(KAVRO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      foreach(w IN LISTS KAVRO_GCC_FALSE_POSITIVES)
        target_compile_options(${target} PRIVATE -Wno-error=${w})
      endforeach()
    endif()
  endif()
endfunction()

# Ninja reruns moc for a target only when a file it scanned before has changed,
# so a Q_OBJECT header that joins a target in an existing build folder is never
# scanned and its signals fail to link there (a fresh build is fine). When the
# file list differs from the last configure, drop the moc step's stamp so it
# scans again.
function(kavro_autogen_follows_sources target sources)
  string(SHA1 digest "${sources}")
  set(record ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}_sources.sha1)
  set(previous "")
  if(EXISTS ${record})
    file(READ ${record} previous)
  endif()
  if(NOT previous STREQUAL digest)
    file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp)
    file(WRITE ${record} ${digest})
  endif()
endfunction()

function(kavro_target_pch target)
  if(KAVRO_PCH)
    target_precompile_headers(${target} PRIVATE
      <QtCore/QByteArray> <QtCore/QString> <QtCore/QList> <QtCore/QHash>
      <QtCore/QObject> <QtCore/QUuid> <QtCore/QPointer>
      <memory> <optional> <string> <vector> <functional>)
  endif()
endfunction()

function(_kavro_add_test_exe area exe gui label sources)
  add_executable(${exe} ${sources})
  kavro_autogen_follows_sources(${exe} "${sources}")
  target_link_libraries(${exe} PRIVATE kavro_${area} GTest::gmock GTest::gtest Qt6::Test)
  if(TARGET kavro_${area}_ui)
    target_link_libraries(${exe} PRIVATE kavro_${area}_ui)
  endif()
  if(area IN_LIST KAVRO_FIXTURE_AREAS)
    target_link_libraries(${exe} PRIVATE kavro_testing_${area})
  elseif(NOT area STREQUAL "testing")
    target_link_libraries(${exe} PRIVATE kavro_testing)
  endif()
  if(gui)
    target_link_libraries(${exe} PRIVATE kavro_test_main_gui)
  else()
    target_link_libraries(${exe} PRIVATE kavro_test_main)
  endif()
  target_compile_definitions(${exe} PRIVATE KAVRO_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  kavro_target_warnings(${exe})
  # Time limits scale with the build (KAVRO_TEST_SLOWDOWN, CMakeLists.txt).
  if(KAVRO_TEST_SLOWDOWN GREATER 1)
    target_compile_definitions(${exe} PRIVATE KAVRO_TEST_SLOWDOWN=${KAVRO_TEST_SLOWDOWN})
  endif()
  math(EXPR timeout "120 * ${KAVRO_TEST_SLOWDOWN}")
  math(EXPR e2e_timeout "300 * ${KAVRO_TEST_SLOWDOWN}")
  set(props TIMEOUT ${timeout} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  if(label)
    list(APPEND props LABELS ${label})
  endif()
  if(label STREQUAL "netns")
    # One namespace serves the whole run: two searches at once would hear
    # each other's cameras on the shared multicast group and port.
    list(APPEND props RESOURCE_LOCK kavro_netns_multicast)
  elseif(label STREQUAL "e2e")
    # One pair of hosts serves the whole run: instances of two scenarios at
    # once would find each other.
    list(APPEND props RESOURCE_LOCK kavro_e2e_hosts TIMEOUT ${e2e_timeout})
  elseif(label STREQUAL "audio")
    # One sound server serves the whole run, and its one sink is every
    # test's microphone: a test playing into it is heard by the others.
    list(APPEND props RESOURCE_LOCK kavro_audio_daemon)
    if(KAVRO_TEST_SLOWDOWN GREATER 1)
      # They play and record in real time: in the sanitizer build, beside
      # other tests, the player cannot keep up and drops sound to stay with
      # the picture. Alone they run as in the optimised build.
      list(APPEND props RUN_SERIAL TRUE)
    endif()
  elseif(label STREQUAL KAVRO_LOAD_LABEL)
    list(APPEND props RESOURCE_LOCK kavro_load)
    if(KAVRO_TEST_SLOWDOWN GREATER 1)
      list(APPEND props RUN_SERIAL TRUE)
    endif()
  elseif(label STREQUAL "avahi")
    # One daemon serves the whole run: engines of two tests at once would
    # find, dial and drop each other.
    list(APPEND props RESOURCE_LOCK kavro_avahi_daemon)
  endif()
  # The sanitizer run records each allocation's stack with the fast
  # frame-pointer unwinder, which halves what an allocating test costs but
  # stops at the first system library (they keep no frame pointers). The
  # third-party leaks the suppressions name (GStreamer's PulseAudio device
  # provider, GLib's quark table, Qt Multimedia's video window, libdbus under
  # a Qt GUI platform) are only recognised on whole stacks, so the tests that
  # start Qt Multimedia's backend, PulseAudio or a Qt GUI platform unwind
  # fully. A new test that does reports a leak naming only g_malloc or
  # malloc: its executable belongs in this list.
  set(full_stacks kavro_platform_tests kavro_platform_audio_tests kavro_projects_ui_tests kavro_capture_tests
                  kavro_editor_ui_tests kavro_app_ui_tests kavro_app_e2e_tests)
  if(KAVRO_TEST_SLOWDOWN GREATER 1 AND exe IN_LIST full_stacks)
    list(APPEND props ENVIRONMENT_MODIFICATION "LSAN_OPTIONS=string_append::fast_unwind_on_malloc=0")
  endif()
  gtest_discover_tests(${exe}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

function(kavro_add_area)
  cmake_parse_arguments(A "UI" "NAME" "DEPENDS;LIBS;UI_LIBS" ${ARGN})
  set(area ${A_NAME})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})

  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  set(target kavro_${area})
  add_library(${target} STATIC ${sources})
  kavro_autogen_follows_sources(${target} "${sources}")
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC Qt6::Core QCoro6::Core ${A_LIBS})
  foreach(dep IN LISTS A_DEPENDS)
    target_link_libraries(${target} PUBLIC kavro_${dep})
  endforeach()
  if(A_UI)
    target_link_libraries(${target} PUBLIC Qt6::Widgets Qt6::Gui Qt6::Svg)
    # A user-interface area also embeds the screens of the areas it depends on.
    foreach(dep IN LISTS A_DEPENDS)
      if(TARGET kavro_${dep}_ui)
        target_link_libraries(${target} PUBLIC kavro_${dep}_ui)
      endif()
    endforeach()
  endif()
  kavro_target_warnings(${target})
  kavro_target_pch(${target})

  set(ui_target "")
  if(EXISTS ${dir}/ui)
    file(GLOB ui_sources CONFIGURE_DEPENDS ${dir}/ui/*.cpp ${dir}/ui/*.h)
    set(ui_target kavro_${area}_ui)
    add_library(${ui_target} STATIC ${ui_sources})
    kavro_autogen_follows_sources(${ui_target} "${ui_sources}")
    target_link_libraries(${ui_target} PUBLIC ${target} kavro_style Qt6::Widgets Qt6::Gui ${A_UI_LIBS})
    kavro_target_warnings(${ui_target})
    kavro_target_pch(${ui_target})
  endif()

  set_property(GLOBAL APPEND PROPERTY KAVRO_AREAS ${area})
  set_property(GLOBAL PROPERTY KAVRO_AREA_${area}_DEPENDS "${A_DEPENDS}")
  set_property(GLOBAL PROPERTY KAVRO_AREA_${area}_UI ${A_UI})
  set_property(GLOBAL PROPERTY KAVRO_AREA_${area}_DIR ${dir})

  if(KAVRO_BUILD_TESTS AND EXISTS ${dir}/tests)
    file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/tests/*.cpp ${dir}/tests/*.h)
    if(test_sources)
      _kavro_add_test_exe(${area} kavro_${area}_tests ${A_UI} "" "${test_sources}")
    endif()
    file(GLOB ui_test_sources CONFIGURE_DEPENDS ${dir}/tests/ui/*.cpp ${dir}/tests/ui/*.h)
    if(ui_test_sources)
      _kavro_add_test_exe(${area} kavro_${area}_ui_tests TRUE "" "${ui_test_sources}")
    endif()
    foreach(label IN LISTS KAVRO_SERVICE_LABELS ITEMS ${KAVRO_LOAD_LABEL})
      file(GLOB label_sources CONFIGURE_DEPENDS ${dir}/tests/${label}/*.cpp ${dir}/tests/${label}/*.h)
      if(label_sources)
        _kavro_add_test_exe(${area} kavro_${area}_${label}_tests ${A_UI} ${label} "${label_sources}")
      endif()
    endforeach()
  endif()
endfunction()

# Writes the declared areas, their allowed dependencies and what each target
# links, for the layering check.
function(kavro_write_layering_manifest)
  get_property(areas GLOBAL PROPERTY KAVRO_AREAS)
  set(json "{\n  \"areas\": {")
  set(first TRUE)
  foreach(area IN LISTS areas)
    get_property(deps GLOBAL PROPERTY KAVRO_AREA_${area}_DEPENDS)
    get_property(ui GLOBAL PROPERTY KAVRO_AREA_${area}_UI)
    set(dep_json "")
    foreach(d IN LISTS deps)
      if(dep_json)
        string(APPEND dep_json ", ")
      endif()
      string(APPEND dep_json "\"${d}\"")
    endforeach()
    if(ui)
      set(ui_json true)
    else()
      set(ui_json false)
    endif()
    if(NOT first)
      string(APPEND json ",")
    endif()
    set(first FALSE)
    string(APPEND json "\n    \"${area}\": {\"depends\": [${dep_json}], \"ui\": ${ui_json}, \"links\": \"$<TARGET_PROPERTY:kavro_${area},LINK_LIBRARIES>\"}")
  endforeach()
  string(APPEND json "\n  }\n}\n")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/layering/areas.json CONTENT "${json}")
endfunction()
