/* The floor for `velkit user add`: one bcrypt hash at cost 10 with libxcrypt,
 * a fresh salt from the kernel, nothing else. The hash goes to standard
 * output so the work cannot be skipped. */
#include <crypt.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  const char *password = argc > 1 ? argv[1] : "bench password";
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  /* A null random-bytes pointer makes libxcrypt read its own from the kernel. */
  if (crypt_gensalt_rn("$2b$", 10, NULL, 0, setting, (int)sizeof setting) == NULL) {
    perror("crypt_gensalt_rn");
    return 1;
  }
  struct crypt_data data;
  memset(&data, 0, sizeof data);
  const char *hash = crypt_rn(password, setting, &data, (int)sizeof data);
  if (hash == NULL || hash[0] != '$') {
    perror("crypt_rn");
    return 1;
  }
  puts(hash);
  return 0;
}
