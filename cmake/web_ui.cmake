# The web UI, built and embedded into generated C++ for every build that links the shell:
# npm ci (only when the lock file changed), the type check (HALVORAN_WEB_TYPECHECK), vite build,
# then the build machine's embed_assets (tools/embed_assets), named by
# HALVORAN_EMBED_ASSETS_PROGRAM (a target of this build, or a program of the Linux build for the
# Windows one): ${GEN_DIR}/embedded_assets.cpp and ${GEN_DIR}/embedded_config.cpp.
set(WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(WEB_DIST ${CMAKE_BINARY_DIR}/web-dist)
file(GLOB_RECURSE WEB_SOURCES CONFIGURE_DEPENDS ${WEB_DIR}/src/*.ts ${WEB_DIR}/src/*.css)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/web-npm.stamp
  COMMAND sh -c "cmp -s package-lock.json node_modules/.halvoran-lock || { npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.halvoran-lock; }"
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/web-npm.stamp
  DEPENDS ${WEB_DIR}/package.json ${WEB_DIR}/package-lock.json
  WORKING_DIRECTORY ${WEB_DIR}
  COMMENT "Installing web UI packages"
  VERBATIM)
# The type check, unless this build leaves it to another build of the same sources.
if(HALVORAN_WEB_TYPECHECK)
  set(WEB_TYPECHECK COMMAND npx tsc --noEmit -p .)
else()
  set(WEB_TYPECHECK)
endif()
add_custom_command(
  OUTPUT ${WEB_DIST}/index.html
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${WEB_DIST}
  ${WEB_TYPECHECK}
  COMMAND ${CMAKE_COMMAND} -E env VITE_HALVORAN_WORKER_GUIDE_URL=${HALVORAN_WORKER_GUIDE_URL}
          VITE_HALVORAN_CONSOLE_URL=${HALVORAN_CONSOLE_URL}
          VITE_HALVORAN_TEST_AUTOMATION=$<IF:$<BOOL:${HALVORAN_TEST_AUTOMATION}>,1,0>
          npx vite build --outDir ${WEB_DIST} --emptyOutDir --logLevel warn
  DEPENDS ${CMAKE_BINARY_DIR}/web-npm.stamp ${WEB_SOURCES} ${WEB_DIR}/index.html
          ${GEN_DIR}/build_settings.h
          ${WEB_DIR}/vite.config.ts ${WEB_DIR}/tsconfig.json
  WORKING_DIRECTORY ${WEB_DIR}
  COMMENT "Building the web UI"
  VERBATIM)
add_custom_command(
  OUTPUT ${GEN_DIR}/embedded_assets.cpp ${GEN_DIR}/embedded_config.cpp
  COMMAND ${HALVORAN_EMBED_ASSETS_PROGRAM} ${WEB_DIST} ${GEN_DIR}/app_config.json ${GEN_DIR}
  DEPENDS ${HALVORAN_EMBED_ASSETS_PROGRAM} ${WEB_DIST}/index.html ${GEN_DIR}/app_config.json
  COMMENT "Embedding the web UI"
  VERBATIM)
