# The stand-in engine's files, relative to devkit/engine: app.py, which the launcher starts, and the
# "standin" package of its parts beside it. The development resource folder and the service
# runtime's payload both carry all of them, laid out the same way below target/qorvane; the
# resource folder's app.py has every module's digest pinned in it (standin/build_id.py), and the
# payload's, left as it is, works out the same build id when it starts.
set(QOR_ENGINE_SOURCE_DIR ${PROJECT_SOURCE_DIR}/devkit/engine)
file(GLOB_RECURSE QOR_ENGINE_FILES CONFIGURE_DEPENDS RELATIVE ${QOR_ENGINE_SOURCE_DIR} ${QOR_ENGINE_SOURCE_DIR}/*.py)
list(SORT QOR_ENGINE_FILES)
