# The web page (the wasm preset): the tool built as WebAssembly, run by the page's Web Worker on the
# chosen file through WORKERFS, and by the tests under Node.js through NODEFS. cabdump.js and
# cabdump.wasm land in the build folder beside the page's own files from web/, ready to serve.
# No threads: platform.h leaves the reader threads out of this build.
target_link_options(cabdump PRIVATE
  -sMODULARIZE=1 -sEXPORT_NAME=createCabdump -sENVIRONMENT=worker,node
  -sINVOKE_RUN=0 -sEXIT_RUNTIME=1 -sEXPORTED_RUNTIME_METHODS=callMain,FS
  -sFORCE_FILESYSTEM=1 -lworkerfs.js -lnodefs.js
  -sALLOW_MEMORY_GROWTH=1)
set(CABDUMP_WEB_FILES index.html style.css page.js worker.js)
set(CABDUMP_WEB_COPIES)
foreach(name IN LISTS CABDUMP_WEB_FILES)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${name}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/web/${name} ${CMAKE_BINARY_DIR}/${name}
    DEPENDS web/${name} VERBATIM)
  list(APPEND CABDUMP_WEB_COPIES ${CMAKE_BINARY_DIR}/${name})
endforeach()
add_custom_target(web_page ALL DEPENDS ${CABDUMP_WEB_COPIES})
# The folder holds the page and nothing else of the project's programs.
set_target_properties(make_sample cabinet_builder PROPERTIES EXCLUDE_FROM_ALL ON)
