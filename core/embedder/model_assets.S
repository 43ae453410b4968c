/* The built-in model's four files, assembled into the library. The symbols are
   hidden: the extension module exports nothing but its init function. */

#define MODEL_FILE(sym, path)            \
  .section .rodata.quorbindb_model, "a"; \
  .balign 16;                            \
  .globl sym##_begin;                    \
  .hidden sym##_begin;                   \
sym##_begin:                             \
  .incbin path;                          \
  .globl sym##_end;                      \
  .hidden sym##_end;                     \
sym##_end:

MODEL_FILE(qdb_model_safetensors, "assets/model/model.safetensors")
MODEL_FILE(qdb_model_tokenizer, "assets/model/tokenizer.json")
MODEL_FILE(qdb_model_config, "assets/model/config.json")
MODEL_FILE(qdb_model_modules, "assets/model/modules.json")

  .section .note.GNU-stack, "", %progbits
