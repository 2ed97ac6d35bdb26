#ifndef VSL_SENDMAIL_H
#define VSL_SENDMAIL_H

// The sendmail tool: hands standard input to the running daemon as an
// email to send. Recipients named as arguments are its recipients (with
// -t, besides those of its To, Cc and Bcc); with none, those of its
// headers are. broadcast@bitmessage among the arguments asks for a
// broadcast of the email's From address as well. The usual sendmail
// options are taken and ignored, others refused. Returns the exit status.
int vsl_sendmail(int argc, char **argv);

// The queue listing, as vossel-mailq and vossel-sendmail -bp: prints the
// daemon's outgoing messages, or that there are none. Returns the exit
// status.
int vsl_mailq(int argc, char **argv);

#endif
