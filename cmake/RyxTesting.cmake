# ryx_add_test(<name> SOURCES <files...> [LIBS <targets...>] [ENV <VAR=value...>] [TIMEOUT <s>])
# One QtTest program per class or feature, registered in CTest and linked with the shared
# fixtures (ryx_test_support). Tests get the offscreen platform, a C.UTF-8 locale and their own
# data folders so they never touch the user's files.
function(ryx_add_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test ryx_test_support ${T_LIBS})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    if("thread" IN_LIST RYX_SANITIZE)
        # QProcess's clone past ThreadSanitizer's interceptor (see the file).
        target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/tsanclone.cpp)
        target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
    endif()
    # Through the runner: a case skipped for a missing tool makes the test skipped, not passed.
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/support/runtest.sh $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set(home ${CMAKE_BINARY_DIR}/testhome/${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LANG=C.UTF-8;LC_ALL=C.UTF-8;HOME=${home};XDG_DATA_HOME=${home}/.local/share;XDG_CONFIG_HOME=${home}/.config;XDG_RUNTIME_DIR=${home}/run;${T_ENV}")
endfunction()
