// Anchors the generated schema classes in the shared library: the object library that
// holds them is linked in whole, and this unit names nothing else.
