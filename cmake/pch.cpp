// The source the precompiled-header targets are built from; it holds nothing.
