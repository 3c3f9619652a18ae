"""
Command-line trainer of the autoencoder embedder used in the IA pipeline.
"""

import h5py  # noqa: F401 - the HDF5 library, which reads the feature file
import os
import argparse
import json
import numpy as np
import tavrelin as scommon
from trolvanek import trolvanek, refuse_special_checkpoint_files
from varnex_ts_libs.utils.regular_file import open_regular_h5_file

DEFAULT_GO_VALUE = -1

parser = argparse.ArgumentParser(description="Encoder-Decoder Autoencoder Trainer.")
parser.add_argument("-i", "--inFile", dest="datafn", metavar="<alertsfn>", required=True,
                    help="preprocessed data file in h5 format. Must contain following keys: {"
                    + scommon.TRAINSET_DESCR_KEY + ", " + scommon.TRAINSET_X_KEY + "," + scommon.TRAINSET_Y_KEY
                    + "," + scommon.DEVSET_X_KEY + "," + scommon.DEVSET_Y_KEY + "}")
parser.add_argument("-rd", "--runDir", dest="run_dir", metavar="<dir>", required=True,
                    help="Base dir for models + checkpoints. An experiment-specific subdir will be created there.")
parser.add_argument("-ld", "--logDir", dest="log_dir", metavar="<dir>", required=True,
                    help="Base dir for tensorboard logs. An experiment-specific subdir will be created there.")
parser.add_argument("-lr", "--learningRate", dest="lr", metavar="<float>", default=0.001, help="Learning rate.")
parser.add_argument("-m", "--modelFile", dest="mdlfn", metavar="<mdlfn>", default=None,
                    help="Load pre-existing model (continue updating it)")
parser.add_argument("-e", "--numEpochs", dest="num_epochs", metavar="<int>", required=True,
                    help="Number of training epochs over train set")
parser.add_argument("-exp", "--expPrefix", dest="exp_pref", metavar="<str>", default="exp_",
                    help="String will be prefixed to experiment-specific signature.")
parser.add_argument("-compress", "--compress", dest="compress_layers", metavar="<int,int,...>", default=None,
                    help="comma-separated layer sizes, e.g., 10,2,10")
parser.add_argument("-nl", "--numLayers", dest="num_layers", required=True, help="Number of layers.")
parser.add_argument("-H", "--cellSize", dest="cell_size", required=True, help="Cell size.")
parser.add_argument("-use_dev_partition", "--use_dev_partition", dest="use_dev_part", action="store_true",
                    default=False, help="Use DEV to train instead of TRAIN (which is used to cros-val).")
parser.add_argument("-train_dev_suffixes", "--train_dev_suffixes", dest="train_dev_suffixes", metavar="<str, str>",
                    default=None,
                    help="Comma-separated list of suffixes identifying partitions within the h5 to train and dev on"
                    "The suffixes must give valid keys in the h5 when affixed to 'X' and 'Y'."
                    "Example: \"_train,_dev2\"")
parser.add_argument("-B", "--batchSize", dest="batch_size", default=10, help="Batch size.")
parser.add_argument("-maxcpt", "--maxCheckpoints", dest="max_checkpoints", default=None,
                    help="This many most recent checkpoints to keep [All]")
parser.add_argument("-tv", "--tensorboardVerbose", dest="tensorboard_verbose", default=None,
                    help="Pass this int value to tensorboard logger [0]")
parser.add_argument("-l2", "--l2RegularizerWeight", dest="l2_weight", default=None, help="L2-regularizer weight [0]")
parser.add_argument("-go", "--goValue", dest="go_value", default=float(DEFAULT_GO_VALUE),
                    help="Initial value to start off the decoder [%.1f]" % float(DEFAULT_GO_VALUE))
parser.add_argument("-att", "--attHeads", dest="attention_heads", default=None,
                    help="Specify number of attention reader heads [Default 0 == no attention]")
parser.add_argument("-up", "--usePrevious", dest="use_previous", action="store_true", default=False,
                    help="Train with decoder getting previous output as input [Off].")
parser.add_argument("-up_t", "--usePreviousFromT", dest="use_previous_t", default=None,
                    help="As -up but start using previous from t=<value> (0-based indexing).")
parser.add_argument("-AL", "--attLayers", dest="att_all_layers", action="store_true", default=False,
                    help="Attention will look at all input layers instead of the top [Off].")
parser.add_argument("-dropout", "--dropout", dest="dropout_str", default=None,
                    help="Comma-separated list of keep probs, corresp. to {inp, state, out}")
parser.add_argument("-dropout_encdec", "--dropout_encdec", dest="dropout_encdec", action="store_true", default=False,
                    help="Apply dropout to both the encoder and the decoder [Off].")
parser.add_argument("-infofn_exploc", "--infofn_exploc", dest="infofn_exploc", default=None,
                    help="File will be created, containing full directory name pointing to the checkpoints.")
parser.add_argument("-subsample_train", "--subsample_train", dest="subsample_train_frac", default=None,
                    help="Subsample the trainset randomly to a fraction.")
parser.add_argument("-subsample_dev", "--subsample_dev", dest="subsample_dev_frac", default=None,
                    help="Subsample the devset randomly to a fraction.")
parser.add_argument("-v", "--v", dest="verbose", action="store_true", default=False, help="Be verbose.")
args = parser.parse_args()

num_epochs = int(args.num_epochs)
datafn = args.datafn
exp_pref = args.exp_pref
batch_size = int(args.batch_size)
# tflearn keeps its own batch size (64) for 0 and cuts batches backwards for a negative one, and no
# epoch saves no checkpoint although the run ends by naming its model directory.
if num_epochs < 1 or batch_size < 1:
    raise ValueError("ERROR: -e and -B must be 1 or more (got -e %d, -B %d)" % (num_epochs, batch_size))
cell_size = int(args.cell_size)
go_value = float(args.go_value)
if go_value != DEFAULT_GO_VALUE:
    print("INFO: Using non-default go value of %f" % go_value)

what_to_train_on = (scommon.TRAINSET_X_KEY, scommon.TRAINSET_Y_KEY)
what_to_validate_on = (scommon.DEVSET_X_KEY, scommon.DEVSET_Y_KEY)
train_partition_descr = ""
if args.use_dev_part:
    what_to_train_on = (scommon.DEVSET_X_KEY, scommon.DEVSET_Y_KEY)
    what_to_validate_on = (scommon.TRAINSET_X_KEY, scommon.TRAINSET_Y_KEY)
    train_partition_descr = "_trOnDev"
    print("INFO: Will train on DEV partition!")
if args.train_dev_suffixes is not None:
    trsuffix, devsuffix = [s.strip() for s in args.train_dev_suffixes.split(",")]
    what_to_train_on = ("X" + trsuffix, "Y" + trsuffix)
    what_to_validate_on = ("X" + devsuffix, "Y" + devsuffix)
    train_partition_descr = "_trOn" + trsuffix[1:].capitalize()
    print("INFO: Will train/dev on " + trsuffix + "/" + devsuffix + " ")

learning_rate = float(args.lr)
num_layers = int(args.num_layers)
dec_use_previous = args.use_previous
dec_use_previous_t = 0
if args.use_previous_t is not None:
    dec_use_previous_t = int(args.use_previous_t)
    dec_use_previous = True

attention_heads = None
if args.attention_heads is not None and int(args.attention_heads) > 0:
    attention_heads = int(args.attention_heads)
att_all_layers = num_layers > 1 and args.att_all_layers

dropout_keep_probs = None
dropout_descr = ""
if args.dropout_str is not None:
    if attention_heads:
        raise NotImplementedError("ERROR: Dropout not implemented for Attention EncDec!")
    dropout_keep_probs = [float(p) for p in args.dropout_str.split(",")]
    if len(dropout_keep_probs) != 3:
        raise ValueError("ERROR: Dropout keep probs must come in threes. (\"" + args.dropout_str + "\"")
    dropout_descr = ("DrOutEncDec" if args.dropout_encdec else "DrOut") + args.dropout_str.replace(",", "_")

compress_ls = None
compress_descr = ""
if args.compress_layers is not None:
    compress_ls = [int(s) for s in args.compress_layers.split(",")]
    compress_descr = "Compr%s" % "_".join(str(s) for s in compress_ls)

subsample_descr = ""
if args.subsample_train_frac is not None:
    subsample_descr = "TrSubsamp%.2f" % float(args.subsample_train_frac)

exp_id = exp_pref + subsample_descr + "lr%.4f" % learning_rate + "_LS%d" % cell_size + "x%d" % num_layers
exp_id += compress_descr
exp_id += ("L2%.4f" % float(args.l2_weight)) if args.l2_weight is not None else "noL2"
if attention_heads:
    exp_id += "Att" + ("AL" if att_all_layers else "") + str(attention_heads)
if dec_use_previous:
    exp_id += "UsePrev%s" % ("" if dec_use_previous_t < 1 else "t%d" % dec_use_previous_t)
exp_id += "B%d" % batch_size
exp_id += train_partition_descr
exp_id += dropout_descr

run_dir = args.run_dir + "/" + exp_id + "/checkpoints"
max_checkpoints = None
if args.max_checkpoints is not None:
    max_checkpoints = int(args.max_checkpoints)
tensorboard_dir = args.log_dir if args.log_dir.endswith("/") else args.log_dir + "/"
tensorboard_verbose = 0
if args.tensorboard_verbose is not None:
    tensorboard_verbose = int(args.tensorboard_verbose)
    if tensorboard_verbose > 4:
        tensorboard_verbose = 4
        print("\n\nWARNING: capping -tv value %d to 4 - max. supported by tflearn\n\n" % int(args.tensorboard_verbose))
log_id = exp_id
load_model_fn = None
if args.mdlfn is not None:
    load_model_fn = args.mdlfn

if args.infofn_exploc is not None:
    # The location file is created anew before the feature file is read: the same file would be lost.
    if os.path.exists(args.infofn_exploc) and os.path.exists(datafn) and os.path.samefile(args.infofn_exploc, datafn):
        raise ValueError("ERROR: the location file %s is the feature file %s; nothing written"
                         % (args.infofn_exploc, datafn))
    print("INFO: Logging checkpoint and tensorboard location info to file: " + args.infofn_exploc)
    with open(args.infofn_exploc, "wt") as of:
        of.write("Rundir=%s\n" % run_dir)
        of.write("Logdir=%s\n" % (tensorboard_dir + log_id))

with open_regular_h5_file(datafn) as h5f:
    print("INFO: Loading data from %s" % datafn)
    X_train_dims = h5f[what_to_train_on[0]].shape
    if len(X_train_dims) != 3:
        raise RuntimeError("ERROR: input data expected to be a 3d-tensor (found %s)." % str(X_train_dims))
    Y_train_dims = h5f[what_to_train_on[1]].shape
    if len(Y_train_dims) != 3:
        raise RuntimeError("ERROR: target data expected to be a 3d-tensor (found %s)." % str(Y_train_dims))
    X_train = h5f[what_to_train_on[0]][()]
    Y_train = h5f[what_to_train_on[1]][()]
    X_dev = h5f[what_to_validate_on[0]][()]
    Y_dev = h5f[what_to_validate_on[1]][()]
    descr = json.loads(h5f[scommon.TRAINSET_DESCR_KEY][()])



def _subsample(X, Y, frac_text, label):
    """A random fraction of the paired rows of ``X`` and ``Y`` (numpy's global generator)."""
    n = X.shape[0]
    nsub = int(float(frac_text) * n)
    idx = list(range(n))
    np.random.shuffle(idx)
    subidx = idx[:nsub]
    print("INFO Randomly subsampled " + label + " set from " + str(n) + " to " + str(nsub)
          + " samples (fraction " + "%.3f" % float(frac_text) + ")")
    return X[subidx], Y[subidx]


if args.subsample_dev_frac is not None:
    X_dev, Y_dev = _subsample(X_dev, Y_dev, args.subsample_dev_frac, "DEV")
if args.subsample_train_frac is not None:
    X_train, Y_train = _subsample(X_train, Y_train, args.subsample_train_frac, "TRAIN")

raw_input_def = descr
raw_inp_seq_len = X_train_dims[1]
raw_out_seq_len = Y_train_dims[1]

if not os.path.exists(run_dir):
    print("INFO: Creating run dir: \"" + run_dir + "\"")
    os.makedirs(run_dir)
else:
    print("INFO: Using existing dir \"" + run_dir + "\"")
aux = tensorboard_dir + log_id
if not os.path.exists(aux):
    os.makedirs(aux)

model_ref = trolvanek
seq2seq_model_type = "attention_rnn" if attention_heads else "basic_rnn"
if dropout_keep_probs:
    seq2seq_model_type = "basic_rnn_with_vardropout"
train_mode = "predict" if dec_use_previous else "train"

rmdl = model_ref(raw_inp_seq_len, raw_input_def, verbose=bool(args.verbose), l2_weight=args.l2_weight,
                 go_value=go_value, seq2seq_model=seq2seq_model_type, num_att_heads=attention_heads,
                 att_look_at_all_layers=att_all_layers, hidden_state_ae_layers=compress_ls,
                 out_seq_len=raw_out_seq_len)
if dropout_keep_probs is not None:
    input_keep_prob, state_keep_prob, output_keep_prob = dropout_keep_probs
else:
    input_keep_prob, state_keep_prob, output_keep_prob = 1.0, 1.0, 1.0

seq_model, graph = rmdl.get_model_graph(train_mode, num_layers=num_layers, cell_size=cell_size,
                                        checkpoint_path=run_dir, learning_rate=learning_rate,
                                        tensorboard_verbose=tensorboard_verbose, max_checkpoints=max_checkpoints,
                                        tensorboard_dir=tensorboard_dir, use_previous_from_t=dec_use_previous_t,
                                        input_keep_prob=input_keep_prob, state_keep_prob=state_keep_prob,
                                        output_keep_prob=output_keep_prob,
                                        apply_encoder_dropout=args.dropout_encdec)
if load_model_fn:
    with graph.as_default():
        refuse_special_checkpoint_files(load_model_fn)
        seq_model.load(load_model_fn)
    print("INFO: loading pre-existing model from %s" % load_model_fn)

print("\n" + "=" * 33 + "\nINFO: Starting training. Parameters as follows:\nCellsize=%d\nNumLayers=%d\nBatchsize=%d"
      "\nNum epochs=%d\nLearning rate=%f" % (cell_size, num_layers, batch_size, num_epochs, learning_rate))
if dropout_keep_probs is not None:
    print("Dropout ACTIVE with pkeep = {%s}" % ",".join(repr(p) for p in dropout_keep_probs))
if load_model_fn is not None:
    print("Starting point=%s" % load_model_fn)
if args.max_checkpoints is not None:
    print("Will only keep most recent %d checkpoints (per option)" % max_checkpoints)
if compress_ls is not None:
    print("Compress network active (sizes=%s)" % compress_descr)
print("\n")

raw_x_train_feed = rmdl.create_input_feed_list(raw_input_def, X_train)
raw_x_dev_feed = rmdl.create_input_feed_list(raw_input_def, X_dev)
raw_y_train_feed = rmdl.create_input_feed_list(raw_input_def, Y_train)
raw_y_dev_feed = rmdl.create_input_feed_list(raw_input_def, Y_dev)

seq_model.fit(raw_x_train_feed + raw_y_train_feed + raw_y_train_feed, None, n_epoch=num_epochs, shuffle=False,
              validation_set=(raw_x_dev_feed + raw_y_dev_feed + raw_y_dev_feed, []), show_metric=True,
              batch_size=batch_size, run_id=log_id)

print("INFO: Training completed. Locations:\nModel dir = " + run_dir + "\nLog dir = " + tensorboard_dir)
