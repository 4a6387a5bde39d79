/* A shared library that is no browser plug-in: it exports none of the entry points. */
int kestrova_not_a_plugin(void) { return 0; }
