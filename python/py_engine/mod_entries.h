// Members of the QuorbinDB class frame that live in their own files
// (construction in construct.cpp, embedder attachment in embedder.cpp, the _conn
// property in pass_through.cpp). mod.cpp lists them with its own members in
// the frame's one method block, so the class publishes them in one fixed order
// whatever order the files are linked in.
#pragma once

#include "python/py_engine/mod.h"

namespace quorbindb::py_engine {

extern const pyglue::ConstructorSpec<PyQuorbinDB> kConstructor;
extern const pyglue::StaticSpec kWithDefault;

extern const pyglue::MethodSpec<PyQuorbinDB> kHasEmbedder;
extern const pyglue::MethodSpec<PyQuorbinDB> kSetEmbedder;
extern const pyglue::MethodSpec<PyQuorbinDB> kSetEmbedderNamed;

extern const pyglue::GetterSpec<PyQuorbinDB> kConn;

}  // namespace quorbindb::py_engine
