# The web page (the wasm preset): the tool built as WebAssembly, run by the page's Web Worker on the
# chosen file, and by the tests under Node.js through NODEFS. The page is the folder page/ of the
# build folder: the page's own files from web/ and the build's cabdump.js and cabdump.wasm, and
# nothing else, so that serving that folder serves only what the page loads.
# No threads: platform.h leaves the reader threads out of this build.
#
# Asyncify lets the tool's reads wait for the browser: a read of bytes the worker does not hold
# yet suspends the tool (fd_read may suspend it) while stream readers fill the worker's buffers,
# and resumes it when they are there. A write may suspend it too (fd_write), in a paced run while
# the page has not taken enough of what the tool wrote (worker.js). web/cabdump_post.js, compiled into
# cabdump.js, gives the worker the few parts of the runtime this needs.
#
# The module is the page's own entry point (src/driver/page_main.cpp): cabdump, which also writes
# the records of cabdump-json on a third stream when the worker opens one, from the same search.
set(CABDUMP_PAGE_DIR ${CMAKE_BINARY_DIR}/page)
set(CABDUMP_POST_JS ${PROJECT_SOURCE_DIR}/web/cabdump_post.js)
add_executable(cabdump_page src/driver/page_main.cpp)
target_link_libraries(cabdump_page PRIVATE cabdump_core cabdump_warnings)
set_target_properties(cabdump_page PROPERTIES
  OUTPUT_NAME cabdump
  RUNTIME_OUTPUT_DIRECTORY ${CABDUMP_PAGE_DIR}
  LINK_DEPENDS ${CABDUMP_POST_JS})
target_link_options(cabdump_page PRIVATE
  -sMODULARIZE=1 -sEXPORT_NAME=createCabdump -sENVIRONMENT=worker,node
  -sINVOKE_RUN=0 -sEXIT_RUNTIME=1 -sEXPORTED_RUNTIME_METHODS=callMain,FS -sEXPORTED_FUNCTIONS=_main,_fflush
  -sFORCE_FILESYSTEM=1 -lworkerfs.js -lnodefs.js
  -sALLOW_MEMORY_GROWTH=1
  -sASYNCIFY=1 "-sASYNCIFY_IMPORTS=['wasi_snapshot_preview1.fd_read','wasi_snapshot_preview1.fd_write']"
  -sASYNCIFY_STACK_SIZE=65536
  "SHELL:--post-js ${CABDUMP_POST_JS}")
set(CABDUMP_WEB_FILES index.html style.css save.js page.js worker.js)
set(CABDUMP_WEB_COPIES)
foreach(name IN LISTS CABDUMP_WEB_FILES)
  add_custom_command(OUTPUT ${CABDUMP_PAGE_DIR}/${name}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/web/${name} ${CABDUMP_PAGE_DIR}/${name}
    DEPENDS web/${name} VERBATIM)
  list(APPEND CABDUMP_WEB_COPIES ${CABDUMP_PAGE_DIR}/${name})
endforeach()
# The same page as one file, page/cabdump.html, that works opened from the disk: made from the
# files above and the module as built (web/make_single.js says how, and what its policy allows).
find_program(CABDUMP_NODE NAMES node nodejs REQUIRED)
list(TRANSFORM CABDUMP_WEB_FILES PREPEND ${PROJECT_SOURCE_DIR}/web/ OUTPUT_VARIABLE CABDUMP_WEB_SOURCES)
add_custom_command(OUTPUT ${CABDUMP_PAGE_DIR}/cabdump.html
  COMMAND ${CABDUMP_NODE} ${PROJECT_SOURCE_DIR}/web/make_single.js ${PROJECT_SOURCE_DIR}/web ${CABDUMP_PAGE_DIR}
          ${CABDUMP_PAGE_DIR}/cabdump.html
  DEPENDS ${PROJECT_SOURCE_DIR}/web/make_single.js ${CABDUMP_WEB_SOURCES} cabdump_page $<TARGET_FILE:cabdump_page>
  VERBATIM)
add_custom_target(web_page ALL DEPENDS ${CABDUMP_WEB_COPIES} ${CABDUMP_PAGE_DIR}/cabdump.html)
# The build holds the page and nothing else of the project's programs.
set_target_properties(cabdump cabdump-json make_sample cabinet_builder PROPERTIES EXCLUDE_FROM_ALL ON)
