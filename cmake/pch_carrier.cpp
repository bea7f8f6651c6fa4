// The one source of the library that carries the shared precompiled header (cmake/Velto.cmake).
