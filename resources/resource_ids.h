/* Identifiers of jotrelay.exe's resources, shared by jotrelay.rc and the code. Plain macros:
 * the resource compiler reads this file too. */
#ifndef JOTRELAY_RESOURCE_IDS_H_
#define JOTRELAY_RESOURCE_IDS_H_

/* REGISTRY resources: the registry scripts the server registers itself with. */
#define JOTRELAY_APPLICATION_ID_SCRIPT 100
#define JOTRELAY_CLASS_SCRIPT 101
#define JOTRELAY_SCRIPTING_CLASS_SCRIPT 102

/* String table. */
#define JOTRELAY_PROJECT_NAME_STRING 100

#endif /* JOTRELAY_RESOURCE_IDS_H_ */
