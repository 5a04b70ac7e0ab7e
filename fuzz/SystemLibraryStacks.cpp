// For targets whose inputs go through system libraries built without frame
// pointers (JsonCpp, TinyXML, Qt, libplist). The sanitizer's fast unwinder walks
// into junk frames there, so nearly every allocation's stack is new and its store
// of stacks grows without end (1.6 GB in eight minutes of DVRIP messages). The
// slow unwinder reads those frames right, and eight frames say enough of where a
// block came from. ASAN_OPTIONS still overrides these.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=8"; }
