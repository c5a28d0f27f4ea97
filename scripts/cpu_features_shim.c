/* The module asks glibc which CPU features its ifuncs chose (sys/platform/x86.h), through
   __x86_get_cpuid_feature_leaf, which glibc has only since 2.33. A module built for glibc 2.28
   cannot import it: this definition, linked into the module alone, forwards to glibc's where
   there is one, and elsewhere reports no feature (the module asks only on the glibc versions
   whose sincosf it knows, all newer than 2.33). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

struct cpuid_feature {
    unsigned int cpuid_array[4];
    unsigned int active_array[4];
};

typedef const struct cpuid_feature* (*feature_leaf_function)(unsigned int);

static const struct cpuid_feature no_features;

__attribute__((visibility("hidden"))) const struct cpuid_feature* __x86_get_cpuid_feature_leaf(
    unsigned int leaf) {
    feature_leaf_function glibc_leaf =
        (feature_leaf_function)dlvsym(RTLD_DEFAULT, "__x86_get_cpuid_feature_leaf", "GLIBC_2.33");
    return glibc_leaf != NULL ? glibc_leaf(leaf) : &no_features;
}
