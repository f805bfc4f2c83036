// Output sink and the three capture writers.
#pragma once
#include <stdint.h>

// Results of _fopen
#define SINK_OPEN  0  // the file is open and takes data
#define SINK_TAKEN 1  // a file of that name exists already
#define SINK_FAIL  2  // the medium cannot create the file

// Set when the card's directory was just searched and the next _fopen's
// name is free there (the search need not be repeated); _fopen clears it.
extern uint8_t sink_nameFree;
uint8_t _fopen(char *fname);
void _fputc(uint8_t c);
void _fputs(const uint8_t *s);
// n bytes in one call (the same as n calls of _fputc).
void _fwrite(const uint8_t *p, unsigned n);
void _fclose(char *fname);

void make_bmp();
void make_bw_bmp();
void make_csv();

// Silence after which a writer gives a capture up, in 10 ms ticks.
#define CAPTURE_SILENCE_TICKS 500u
// Names tried per capture before its bytes are discarded.
#define CAPTURE_NAME_TRIES 1000u
