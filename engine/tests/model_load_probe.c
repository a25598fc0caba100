/* Loads a model through the library alone, for running a program other than glossa_cli on a
 * processor of another kind (emulated): prints the head count, or the loader's message.
 *   model_load_probe model.gigaam */
#include <stdio.h>

#include "gigaam.h"

int main(int argc, char **argv) {
    char err[256] = "";
    gigaam_model *model = argc == 2 ? gigaam_model_load(argv[1], err, sizeof err) : NULL;
    if (!model) {
        fprintf(stderr, "%s\n", argc == 2 ? err : "usage: model_load_probe model.gigaam");
        return 1;
    }
    printf("%d heads\n", (int)gigaam_model_head_count(model));
    gigaam_model_free(model);
    return 0;
}
