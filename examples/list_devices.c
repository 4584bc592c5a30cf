/*
 * Lists the tokens attached to this machine, connects to each and prints its device information.
 * Build it against skf.dll's import library and the headers in include/; run it where skf.dll
 * can be found.
 */
#include <stdio.h>
#include <string.h>

#include "skf/skf.h"

/* Token text fields are fixed-size arrays that may lack a terminating NUL, so strnlen stops at the
   field's end and the precision keeps printf from reading past it. */
static void print_text(const char* label, const char* text, size_t size) {
  printf("  %-16s %.*s\n", label, (int)strnlen(text, size), text);
}

static int show(const char* name) {
  DEVHANDLE device = NULL;
  DEVINFO info;
  ULONG result = SKF_ConnectDev(name, &device);
  if (result != SAR_OK) {
    /* ULONG is unsigned int outside Windows, so the cast is needed to match %lX. */
    fprintf(stderr, "%s: SKF_ConnectDev failed: 0x%08lX\n", name, (unsigned long)result);
    return 1;
  }
  /* SKF_GetDevInfo fills 286 of the 294 bytes; zeroing first keeps the tail of Reserved defined. */
  memset(&info, 0, sizeof info);
  result = SKF_GetDevInfo(device, &info);
  if (result == SAR_OK) {
    printf("%s\n", name);
    printf("  %-16s %d.%d\n", "version", info.Version.major, info.Version.minor);
    print_text("manufacturer", info.Manufacturer, sizeof info.Manufacturer);
    print_text("issuer", info.Issuer, sizeof info.Issuer);
    print_text("label", info.Label, sizeof info.Label);
    print_text("serial number", info.SerialNumber, sizeof info.SerialNumber);
    printf("  %-16s %d.%d\n", "firmware", info.FirmwareVersion.major, info.FirmwareVersion.minor);
    printf("  %-16s 0x%08lX\n", "symmetric", (unsigned long)info.AlgSymCap);
    printf("  %-16s 0x%08lX\n", "asymmetric", (unsigned long)info.AlgAsymCap);
    printf("  %-16s 0x%08lX\n", "hash", (unsigned long)info.AlgHashCap);
    printf("  %-16s %lu of %lu bytes free\n", "space", (unsigned long)info.FreeSpace, (unsigned long)info.TotalSpace);
  } else {
    fprintf(stderr, "%s: SKF_GetDevInfo failed: 0x%08lX\n", name, (unsigned long)result);
  }
  /* Reached whether or not the information was read, since each successful connection needs its
     own disconnect. */
  SKF_DisconnectDev(device);
  return result == SAR_OK ? 0 : 1;
}

int main(void) {
  char names[1024];
  ULONG size = sizeof names;
  const char* name;
  int failures = 0;
  ULONG result = SKF_EnumDev(TRUE, names, &size);
  if (result != SAR_OK) {
    fprintf(stderr, "SKF_EnumDev failed: 0x%08lX\n", (unsigned long)result);
    return 1;
  }
  /* Each step skips a name and its NUL; "A\0BC\0\0" gives offsets 0 and 2, then stops at 5. With
     no tokens the loop is skipped and the exit code is 0. */
  for (name = names; *name != '\0'; name += strlen(name) + 1) failures += show(name);
  return failures == 0 ? 0 : 1;
}
