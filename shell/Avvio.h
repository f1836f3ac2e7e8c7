#pragma once
// Program entry and the start-up sequence.

// Runs the program; returns the exit code.
int AvvioProgramma(int argc, char** argv);
void EseguiProgramma();
void InizializzaProgramma();
void InizializzaTipiFile();
void CreaApp();
void RichiamoAvvio();
void ApriFinestraIniziale();
// Makes the window classes known to the runtime by name, so that the layers
// below the shell reach them without including them.
void RegistraFinestre();
