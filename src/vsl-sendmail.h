#ifndef VSL_SENDMAIL_H
#define VSL_SENDMAIL_H

// The sendmail tool: hands standard input to the running daemon as an
// email to send. The arguments are not looked at. Returns the exit status.
int vsl_sendmail(int argc, char **argv);

#endif
