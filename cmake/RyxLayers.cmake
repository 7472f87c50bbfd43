# ryx_public_headers(<target> <headers...>)
# The layers are kept apart by the compiler: no target sees the source root. Each library
# publishes exactly its own headers, as links under build/include/<target>/ with their paths from
# the source root ("server/config/serverconfig.h"), and that folder is its public include path.
# A target therefore sees only its own headers and those of the libraries it links; an include
# against the layers ("server/pipeline" including "server/net/...") fails with "No such file".
function(ryx_public_headers target)
    set(root ${CMAKE_BINARY_DIR}/include/${target})
    # Links of headers that moved or went away must not outlive them.
    get_property(cleaned GLOBAL PROPERTY RYX_HEADER_ROOTS)
    if(NOT root IN_LIST cleaned)
        file(REMOVE_RECURSE ${root})
        set_property(GLOBAL APPEND PROPERTY RYX_HEADER_ROOTS ${root})
    endif()
    foreach(header ${ARGN})
        get_filename_component(source ${header} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
        file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
        get_filename_component(folder ${root}/${relative} DIRECTORY)
        file(MAKE_DIRECTORY ${folder})
        file(CREATE_LINK ${source} ${root}/${relative} SYMBOLIC)
    endforeach()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
endfunction()

# ryx_folder_headers(<target>): every header of the current source folder.
function(ryx_folder_headers target)
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    ryx_public_headers(${target} ${headers})
endfunction()
