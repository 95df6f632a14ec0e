// Owner of the libraries' precompiled header (cmake/Kx2Pch.cmake).
