package vsphere

import (
	"context"
	"fmt"

	"github.com/vmware/govmomi/object"
	"github.com/vmware/govmomi/property"
	"github.com/vmware/govmomi/task"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/types"
)

// taskWaitSeconds bounds one wait for a task's progress: well under any HTTP time-out, so that
// a task that is queued or silent for long is not taken for a vCenter that does not answer.
const taskWaitSeconds = 20

// WaitTask waits until t has ended, or ctx, and returns the task's information. A task that
// failed returns a task.Error carrying vCenter's fault. The wait uses a collector of its own,
// destroyed within CleanupTimeout.
func WaitTask(ctx context.Context, c *vim25.Client, t *object.Task) (*types.TaskInfo, error) {
	pc, err := property.DefaultCollector(c).Create(ctx)
	if err != nil {
		return nil, fmt.Errorf("waiting for task %s: %w", t.Reference().Value, err)
	}
	defer func() {
		cctx, cancel := Cleanup()
		defer cancel()
		_ = pc.Destroy(cctx)
	}()
	ref := t.Reference()
	err = pc.CreateFilter(ctx, types.CreateFilter{Spec: types.PropertyFilterSpec{
		ObjectSet: []types.ObjectSpec{{Obj: ref}},
		PropSet:   []types.PropertySpec{{Type: ref.Type, PathSet: []string{"info"}}},
	}})
	if err != nil {
		return nil, fmt.Errorf("waiting for task %s: %w", ref.Value, err)
	}
	wait := int32(taskWaitSeconds)
	req := types.WaitForUpdatesEx{This: pc.Reference(), Options: &types.WaitOptions{MaxWaitSeconds: &wait}}
	for {
		res, err := methods.WaitForUpdatesEx(ctx, c, &req)
		if err != nil {
			return nil, fmt.Errorf("waiting for task %s: %w", ref.Value, err)
		}
		set := res.Returnval
		if set == nil {
			continue // nothing changed within the wait
		}
		req.Version = set.Version
		for _, fs := range set.FilterSet {
			for _, ou := range fs.ObjectSet {
				for _, ch := range ou.ChangeSet {
					info, ok := ch.Val.(types.TaskInfo)
					if ch.Name != "info" || !ok {
						continue
					}
					switch info.State {
					case types.TaskInfoStateSuccess:
						return &info, nil
					case types.TaskInfoStateError:
						if info.Error == nil {
							info.Error = &types.LocalizedMethodFault{Fault: &types.SystemError{}, LocalizedMessage: "task failed"}
						}
						return &info, task.Error{LocalizedMethodFault: info.Error}
					}
				}
			}
		}
	}
}
